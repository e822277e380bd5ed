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

#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/RunFiles.h"
#include "base/StringUtils.h"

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
    if (!(targetTruthSensitivity >= 0 && targetTruthSensitivity <= 100)) {
        char text[1024];
        std::snprintf(text, sizeof text, "Target false discovery rate(FDS) is unreasonable %f", targetTruthSensitivity);
        throw std::invalid_argument(text);
    }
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

std::vector<std::unique_ptr<Tranche>> readTranchesFile(const std::string& path) {
    FILE* in = std::fopen(path.c_str(), "re");
    if (!in) throw std::invalid_argument("cannot open file " + path + ", " + std::strerror(errno));
    std::unique_ptr<FILE, int (*)(FILE*)> closer(in, std::fclose);
    LineBuffer buffer;

    std::vector<std::unique_ptr<Tranche>> tranches;
    ssize_t length;
    while ((length = getline(&buffer.text, &buffer.capacity, in)) != -1) {
        const char* line = buffer.text;
        // Blank lines (an editor's empty last line) hold no tranche.
        if (std::strspn(line, " \t\r\n\v\f") == size_t(length) || line[0] == '#' ||
            std::strncmp(line, "targetTruthSensitivity", 22) == 0)
            continue;
        double target = 0, knownTiTv = 0, novelTiTv = 0, minLod = 0, truthSensitivity = 0;
        int numKnown = 0, numNovel = 0, accessible = 0, calls = 0;
        char filterName[256] = "", model[64] = "";
        int fields =
            std::sscanf(line, "%lf,%d,%d,%lf,%lf,%lf,%255[^,],%63[^,],%d,%d,%lf", &target, &numKnown, &numNovel,
                        &knownTiTv, &novelTiTv, &minLod, filterName, model, &accessible, &calls, &truthSensitivity);
        if (fields < 11) throw std::invalid_argument("Unsupported tranche file " + path);
        // The two numbers the filter decides by must be numbers, wholly: a
        // NaN threshold would pass or fail every record alike.
        std::vector<std::string> cells;
        splitString(line, ",", cells);
        for (size_t k : {size_t(0), size_t(5)}) {
            std::string cell = k < cells.size() ? cells[k] : "";
            while (!cell.empty() && (cell.back() == '\n' || cell.back() == '\r')) cell.pop_back();
            double v = 0;
            if (!readFiniteNumber(cell.data(), cell.size(), v))
                throw std::invalid_argument("Invalid tranche file " + path + ": " +
                                            (k == 0 ? "targetTruthSensitivity " : "minVQSLod ") + cell +
                                            " is not a finite number");
        }
        int index = -1;
        for (int i = 0; i < 5; ++i) {
            if (strcasecmp(model, modelName(i)) == 0) index = i;
        }
        if (index < 1 || index > 3) {
            throw std::invalid_argument(std::string("Unsupported model=") + model + " in tranche file " + path);
        }
        tranches.push_back(std::make_unique<Tranche>(target, minLod, knownTiTv, novelTiTv, numKnown, numNovel, index,
                                                     accessible, calls, filterName));
    }
    // A read error must not pass for the end of the file: the list would be
    // shorter than the file.
    if (std::ferror(in)) {
        throw std::runtime_error(errorMessage("Failed to read file %s: %s\n", path.c_str(), std::strerror(errno)));
    }

    std::sort(tranches.begin(), tranches.end(),
              [](const std::unique_ptr<Tranche>& a, const std::unique_ptr<Tranche>& b) {
                  return a->targetTruthSensitivity < b->targetTruthSensitivity;
              });
    std::reverse(tranches.begin(), tranches.end());
    // Each tranche takes the VQSLOD range from its threshold up to the next
    // stricter one's: a higher sensitivity must not ask more of a record.
    for (size_t j = 1; j < tranches.size(); ++j) {
        const Tranche& wider = *tranches[j - 1];
        const Tranche& narrower = *tranches[j];
        if (wider.minVQSLod > narrower.minVQSLod ||
            (wider.targetTruthSensitivity == narrower.targetTruthSensitivity && wider.minVQSLod != narrower.minVQSLod))
            throw std::invalid_argument(errorMessage(
                "Invalid tranche file %s: the tranche of sensitivity %.2f has minVQSLod %.4f, the one of %.2f has "
                "%.4f; a higher sensitivity needs a lower or equal minVQSLod\n",
                path.c_str(), wider.targetTruthSensitivity, wider.minVQSLod, narrower.targetTruthSensitivity,
                narrower.minVQSLod));
    }
    return tranches;
}

int32_t readUrandomSeed() { return readUrandomSeed("/dev/urandom"); }

int32_t readUrandomSeed(const char* device) {
    unsigned char bytes[4] = {0, 0, 0, 0};
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(device);
    } else {
        size_t got = 0;
        while (got < sizeof bytes) {
            ssize_t n = read(fd, bytes + got, sizeof bytes - got);
            if (n > 0) {
                got += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                if (n < 0) std::perror(device);
                break;
            }
        }
        close(fd);
    }
    int32_t seed;
    std::memcpy(&seed, bytes, sizeof seed);
    return seed;
}
