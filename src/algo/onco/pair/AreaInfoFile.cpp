/*
 * Measures how well a region's haplotypes explain its reads and writes the result as one
 * tab-separated row. A caller can test the path early, then open the table with its header,
 * compute a region's numbers and print them. The row writer divides by the read total, so it
 * relies on calcAreaInfo having returned true, which implies a total above zero. calcAreaInfo
 * leaves phase_span alone, and the row prints whatever the caller stored there.
 */
#include "algo/onco/pair/AreaInfoFile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "algo/Algo.h"
#include "algo/onco/pair/TumorNormalRegion.h"
#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RunFiles.h"
#include "readdata/IntervalList.h"

const char kAreaInfoHeader[] =
    "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\tpoor_read_ratio\tentropy\t"
    "hap_cnt\tphase_span\n";

namespace {

[[noreturn]] void failAreaInfoCreation(const std::string& algo, const std::string& path, int err) {
    throw std::runtime_error(algo + ": failed to create area info file. " + path + ": " + strerror(err));
}

}  // namespace

void checkAreaInfoCreatable(const std::string& algo, const std::string& path) {
    // An empty path counts as success; otherwise a nonzero result is taken as an errno value and
    // ends up in the exception text.
    if (const int err = path.empty() ? 0 : Algo::outputCreatable(path)) failAreaInfoCreation(algo, path, err);
}

FILE* createAreaInfoFile(const std::string& algo, const std::string& path) {
    FILE* file = fopenCreated(path);
    if (!file) failAreaInfoCreation(algo, path, errno);
    if (fputs(kAreaInfoHeader, file) == EOF) {
        // Saved before fclose, which may overwrite errno and so lose the reason for the failed
        // write.
        const int err = errno;
        fclose(file);
        throw std::runtime_error(
            errorMessage("%s: Failed to write to file %s: %s\n", algo.c_str(), path.c_str(), strerror(err)));
    }
    return file;
}

bool calcAreaInfo(const std::vector<Allele>& hapAlleles, const std::vector<int>& order,
                  const std::vector<double>& likelihoods, const std::vector<ReadClip>& clips,
                  const std::vector<int>& status, const TumorNormalSamples& samples, SomassemAreaInfo& info, bool tumor,
                  bool others, bool debug) {
    const size_t H = hapAlleles.size();
    std::vector<int> counts(H, 0);
    int total = 0, assigned = 0;
    for (size_t k = 0; k < clips.size() && H > 0; ++k) {
        if (isTumorClip(clips[k], samples) ? !tumor : !others) continue;
        const double* row = likelihoods.data() + k * H;
        // Skipped before the total is raised, so an excluded clip does not even count as poorly
        // modelled.
        if (std::isnan(row[0])) continue;
        ++total;
        if (!(status[k] & CLIP_WELL_MODELED)) continue;
        int best = -1;
        // Walks haplotypes in the caller's order, so a near-tie goes to the one listed first:
        // -4.9999995 does not displace -5.0. `order` must hold at least one index, each below H,
        // or best stays unusable as an index.
        for (int h : order)
            if (best < 0 || row[h] > row[best] + 1e-6) best = h;
        ++counts[size_t(best)];
        ++assigned;
    }
    if (total == 0) return false;
    info.tot_read_cnt = total;
    info.poor_read_cnt = total - assigned;
    info.hap_cnt = int(H);
    double entropy = 0;
    for (int c : counts)
        if (c > 0) {
            const double p = double(c) / total;
            entropy -= p * std::log(p);
        }
    // Each poorly modelled read enters as a class of its own with probability 1/total. With counts
    // 2 and 1 and one poor read, total is 4 and the entropy is 0.5 ln 2 + 0.25 ln 4 + 0.25 ln 4,
    // about 1.04.
    entropy += double(info.poor_read_cnt) / total * std::log(double(total));
    info.entropy = entropy;
    const bool sorted = H > 2;
    if (sorted) {
        // Ascending order puts the two largest counts last. With more than two haplotypes the
        // debug line below therefore lists counts by size, not by haplotype.
        std::sort(counts.begin(), counts.end());
        info.diploid_read_cnt = counts[H - 1] + counts[H - 2];
    } else {
        info.diploid_read_cnt = total - info.poor_read_cnt;
    }
    if (debug) {
        printMessage("In calcEntropy, totReadCnt = %d, badReadCnt = %d, readCnt for alleles are : ", total,
                     info.poor_read_cnt);
        for (int c : counts) printMessage("%d ", c);
        printMessage(", Entropy = %f , Base entropy for diploidy is %f\n", entropy, 0.6931471805599453);
    }
    return true;
}

void writeAreaInfoLine(FILE* out, const Interval& callable, const SomassemAreaInfo& info, const std::string& algo,
                       const std::string& path) {
    // Held as double so that the two ratios are not integer divisions. Start gains 1 and end does
    // not: 99 and 200 print as 100 and 200.
    const double total = info.tot_read_cnt;
    if (fprintf(out, "%s\t%d\t%d\t%d\t%d\t%d\t%f\t%f\t%f\t%d\t%d\n", callable.contig, int(callable.start) + 1,
                int(callable.end), info.tot_read_cnt, info.diploid_read_cnt, info.poor_read_cnt,
                info.diploid_read_cnt / total, info.poor_read_cnt / total, info.entropy, info.hap_cnt,
                info.phase_span) < 0)
        throw std::runtime_error(
            errorMessage("%s: Failed to write to file %s: %s\n", algo.c_str(), path.c_str(), strerror(errno)));
}
