#include "algo/mixture/Tranche.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/DataReader.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RunFiles.h"
#include "base/StringUtils.h"

namespace {

// The refusal of a target outside 0 to 100, computed or read.
std::string unreasonableTrancheTarget(double target) {
    char text[1024];
    std::snprintf(text, sizeof text, "Target false discovery rate(FDS) is unreasonable %f", target);
    return text;
}

}  // namespace

Tranche::Tranche(double targetTruthSensitivity, double minVQSLod, double knownTiTv, double novelTiTv, int32_t numKnown,
                 int32_t numNovel, int32_t model, int32_t accessibleTruthSites, int32_t callsAtTruthSites,
                 std::string filterName)
    : filterName(std::move(filterName)),
      targetTruthSensitivity(targetTruthSensitivity),
      minVQSLod(minVQSLod),
      knownTiTv(knownTiTv),
      novelTiTv(novelTiTv),
      numKnown(numKnown),
      numNovel(numNovel),
      model(model),
      accessibleTruthSites(accessibleTruthSites),
      callsAtTruthSites(callsAtTruthSites) {
    // Written so that a NaN target is refused too.
    if (!(targetTruthSensitivity >= 0 && targetTruthSensitivity <= 100))
        throw std::invalid_argument(unreasonableTrancheTarget(targetTruthSensitivity));
}

double Tranche::truthSensitivity() const {
    return accessibleTruthSites > 0 ? static_cast<double>(callsAtTruthSites) / accessibleTruthSites : 0.0;
}

const char* modelName(int model) {
    static const char* const kNames[] = {"NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP"};
    return model >= 0 && model < 5 ? kNames[model] : "";
}

void TruthSensitivityMetric::computeRunning(const std::vector<TrancheEntry>& data) {
    running.assign(data.size(), 0.0);
    int32_t seen = 0;
    for (size_t i = data.size(); i-- > 0;) {
        if (data[i].truth) ++seen;
        running[i] = 1 - static_cast<double>(seen) / static_cast<double>(truthSites_);
    }
}

std::unique_ptr<Tranche> findTranche(const std::vector<TrancheEntry>& data, const SelectionMetric& metric,
                                     double target, int model) {
    const double threshold = metric.targetToThreshold(target);
    size_t first = 0;
    // A NaN entry (no truth sites) never qualifies, and no cut starts at an
    // unscored variant: it would keep nothing.
    while (first < data.size() && (!(metric.runningAt(first) >= threshold) || std::isnan(data[first].lod))) ++first;
    if (first == data.size()) return nullptr;

    const double minLod = data[first].lod;
    int32_t numKnown = 0, numNovel = 0, accessible = 0, calls = 0;
    int64_t knownTi = 0, knownTv = 0, novelTi = 0, novelTv = 0;
    for (const TrancheEntry& d : data) {
        if (d.lod >= minLod) {
            if (d.known) {
                ++numKnown;
                if (d.snp) ++(d.transition ? knownTi : knownTv);
            } else {
                // Novel variants are counted by the transition flag alone, so
                // a novel indel counts as a transversion.
                ++numNovel;
                ++(d.transition ? novelTi : novelTv);
            }
            if (d.truth) ++calls;
        }
        if (d.truth) ++accessible;
    }
    const double knownTiTv = knownTv > 0 ? static_cast<double>(knownTi) / static_cast<double>(knownTv) : 0.0;
    const double novelTiTv = novelTv > 0 ? static_cast<double>(novelTi) / static_cast<double>(novelTv) : 0.0;
    return std::make_unique<Tranche>(target, minLod, knownTiTv, novelTiTv, numKnown, numNovel, model, accessible,
                                     calls);
}

std::vector<std::unique_ptr<Tranche>> findTranches(const std::vector<Datum*>& data, const std::vector<double>& targets,
                                                   int model) {
    std::vector<TrancheEntry> sorted;
    sorted.reserve(data.size());
    for (const Datum* d : data) {
        const VariantDatum* v = dynamic_cast<const VariantDatum*>(d);
        if (!v) throw std::invalid_argument("findTranches: the data list holds an entry that is not a VariantDatum");
        sorted.push_back({v->lod, v->truth, v->known, v->snp, v->transition});
    }
    // NaN scores sort first, below every number: the order stays a strict
    // weak ordering (std::sort may run past the range otherwise), and the
    // running metric counts unscored truth sites as lost by every cut, which
    // they are, since no cut keeps a NaN score. Equal scores keep the order
    // std::sort gives them, which the running metric sees.
    std::sort(sorted.begin(), sorted.end(), [](const TrancheEntry& a, const TrancheEntry& b) {
        if (std::isnan(a.lod)) return !std::isnan(b.lod);
        return a.lod < b.lod;
    });
    int32_t truthSites = 0;
    for (const TrancheEntry& d : sorted) truthSites += d.truth ? 1 : 0;

    TruthSensitivityMetric metric(truthSites);
    metric.computeRunning(sorted);

    std::vector<double> ascending = targets;
    std::sort(ascending.begin(), ascending.end());
    std::vector<std::unique_ptr<Tranche>> tranches;
    for (double target : ascending) {
        if (std::unique_ptr<Tranche> t = findTranche(sorted, metric, target, model)) tranches.push_back(std::move(t));
    }
    return tranches;
}

void writeTranchesFile(const std::vector<std::unique_ptr<Tranche>>& tranches, const std::string& path) {
    FILE* out = fopenCreated(path);
    if (!out) throw std::invalid_argument("cannot open file " + path + ", " + std::strerror(errno));

    std::vector<const Tranche*> rows;
    for (const std::unique_ptr<Tranche>& t : tranches) rows.push_back(t.get());
    std::sort(rows.begin(), rows.end(),
              [](const Tranche* a, const Tranche* b) { return a->targetTruthSensitivity < b->targetTruthSensitivity; });

    // The first failing write keeps its errno; the stream's error flag stays
    // set, so nothing after it can hide the loss.
    int writeErr = 0;
    auto check = [&](int printed) {
        if (printed < 0 && writeErr == 0) writeErr = errno ? errno : EIO;
    };
    check(std::fprintf(out, "# Variant quality score tranches file\n"));
    check(std::fprintf(out, "# Version number %d\n", 5));
    check(std::fprintf(out,
                       "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
                       "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n"));
    double previous = 0;
    for (const Tranche* t : rows) {
        const char* name = modelName(t->model & 3);
        check(std::fprintf(out, "%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTranche%s%.2fto%.2f,%s,%d,%d,%.4f\n",
                           t->targetTruthSensitivity, t->numKnown, t->numNovel, t->knownTiTv, t->novelTiTv,
                           t->minVQSLod, name, previous, t->targetTruthSensitivity, name, t->accessibleTruthSites,
                           t->callsAtTruthSites, t->truthSensitivity()));
        previous = t->targetTruthSensitivity;
    }
    if (std::fclose(out) != 0 && writeErr == 0) writeErr = errno ? errno : EIO;
    if (writeErr != 0) {
        throw std::runtime_error(
            errorMessage("%s: Failed to close file %s: %s\n", "Mixscore", path.c_str(), std::strerror(writeErr)));
    }
}

namespace {

// One row of a tranches file, each number whole and in the range its
// meaning gives: counts from 0, ratios and the sensitivity finite and not
// negative, the calls at truth sites among the truth sites. The target is a
// percent from 0 to 100: one outside gets the constructor's refusal, then the
// file and line.
std::unique_ptr<Tranche> readTrancheRow(const std::string& path, const DataPlace& at,
                                        const std::vector<std::string_view>& f) {
    const double target = at.finite("targetTruthSensitivity", f[0]);
    if (!(target >= 0 && target <= 100)) {
        try {
            at.finite("targetTruthSensitivity", f[0], 0, 100);
        } catch (const DataError& e) {
            std::string detail = e.what();
            if (!detail.empty() && detail.back() == '\n') detail.pop_back();
            throw std::invalid_argument(unreasonableTrancheTarget(target) + "\n" + detail);
        }
    }
    const int32_t numKnown = int32_t(at.count("numKnown", f[1], INT32_MAX));
    const int32_t numNovel = int32_t(at.count("numNovel", f[2], INT32_MAX));
    const double knownTiTv = at.finite("knownTiTv", f[3], 0);
    const double novelTiTv = at.finite("novelTiTv", f[4], 0);
    const double minLod = at.finite("minVQSLod", f[5]);
    if (f[6].empty() || f[6].size() > 255) at.refuse("filterName", f[6], "is not a name of 1 to 255 characters");
    const std::string_view model = f[7];
    const int32_t accessible = int32_t(at.count("accessibleTruthSites", f[8], INT32_MAX));
    const int32_t calls = int32_t(at.count("callsAtTruthSites", f[9], INT32_MAX));
    at.partOf("callsAtTruthSites", f[9], calls, "accessibleTruthSites", f[8], accessible);
    at.probability("truthSensitivity", f[10]);
    int index = -1;
    for (int i = 0; i < 5; ++i) {
        if (model.size() == strlen(modelName(i)) && strncasecmp(model.data(), modelName(i), model.size()) == 0)
            index = i;
    }
    if (index < 1 || index > 3) {
        throw std::invalid_argument("Unsupported model=" + std::string(model) + " in tranche file " + path);
    }
    return std::make_unique<Tranche>(target, minLod, knownTiTv, novelTiTv, numKnown, numNovel, index, accessible, calls,
                                     std::string(f[6]));
}

}  // namespace

std::vector<std::unique_ptr<Tranche>> readTranchesFile(const std::string& path) {
    // Gzipped tranches read as they are.
    DataLines lines(path, readkind::kTranchesTable);
    if (!lines.opened())
        throw std::invalid_argument("cannot open file " + path + ", " + std::strerror(lines.openError()));

    std::vector<std::unique_ptr<Tranche>> tranches;
    std::vector<long> lineNumbers;  // of each tranche
    std::vector<std::string_view> fields;
    while (lines.next()) {
        const std::string& line = lines.line();
        // Blank lines (an editor's empty last line) hold no tranche.
        if (isBlankDataLine(line) || line[0] == '#' || line.compare(0, 22, "targetTruthSensitivity") == 0) continue;
        fields.clear();
        for (size_t from = 0;;) {
            const size_t comma = line.find(',', from);
            fields.push_back(std::string_view(line).substr(from, comma - from));
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
        // A row the file format does not describe, or a value that is not
        // what its column holds: the file is refused, with the place.
        try {
            const DataPlace at = lines.place();
            if (fields.size() != 11)
                at.fail(std::to_string(fields.size()) + (fields.size() == 1 ? " field" : " fields") +
                        " where a tranche has 11");
            tranches.push_back(readTrancheRow(path, at, fields));
            lineNumbers.push_back(lines.number());
        } catch (const DataError& e) {
            std::string detail = e.what();
            if (!detail.empty() && detail.back() == '\n') detail.pop_back();
            throw std::invalid_argument("Unsupported tranche file " + path + "\n" + detail);
        }
    }

    // In order, highest target first, each with its line.
    std::vector<size_t> order(tranches.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return tranches[a]->targetTruthSensitivity > tranches[b]->targetTruthSensitivity;
    });
    // Each tranche takes the VQSLOD range from its threshold up to the next
    // stricter one's: a higher sensitivity must not ask more of a record.
    for (size_t j = 1; j < order.size(); ++j) {
        const Tranche& wider = *tranches[order[j - 1]];
        const Tranche& narrower = *tranches[order[j]];
        if (wider.minVQSLod > narrower.minVQSLod ||
            (wider.targetTruthSensitivity == narrower.targetTruthSensitivity && wider.minVQSLod != narrower.minVQSLod))
            throw std::invalid_argument(errorMessage(
                "Invalid tranche file %s: the tranche of sensitivity %.2f on line %ld has minVQSLod %.4f, the one of "
                "%.2f on line %ld has %.4f; a higher sensitivity needs a lower or equal minVQSLod\n",
                path.c_str(), wider.targetTruthSensitivity, lineNumbers[order[j - 1]], wider.minVQSLod,
                narrower.targetTruthSensitivity, lineNumbers[order[j]], narrower.minVQSLod));
    }
    std::vector<std::unique_ptr<Tranche>> sorted;
    for (size_t i : order) sorted.push_back(std::move(tranches[i]));
    return sorted;
}

int32_t readUrandomSeed() { return readUrandomSeed("/dev/urandom"); }

int32_t readUrandomSeed(const char* device) {
    unsigned char bytes[4] = {0, 0, 0, 0};
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printMessage("%s: %s\n", device, strerror(errno));
    } else {
        size_t got = 0;
        while (got < sizeof bytes) {
            ssize_t n = read(fd, bytes + got, sizeof bytes - got);
            if (n > 0) {
                got += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                if (n < 0) printMessage("%s: %s\n", device, strerror(errno));
                break;
            }
        }
        close(fd);
    }
    int32_t seed;
    std::memcpy(&seed, bytes, sizeof seed);
    return seed;
}
