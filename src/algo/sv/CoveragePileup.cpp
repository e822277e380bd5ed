/*
 * Computes mean read depth over windows of positions from per-contig count files and uses the
 * tumor/normal ratio of those means to place breakpoint candidates. Every window goes through
 * entry, which opens a contig's file on first use and remembers the outcome, so windowAverage
 * either reads from an open descriptor or returns 0. coverageVector collects one mean per reader
 * and coverageRatio turns two of them into one number. The two choose functions overwrite a
 * candidate only when a pair passes their ratio and position tests.
 */
#include "algo/sv/CoveragePileup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/ErrorMessage.h"
#include "readdata/iohandle/OpenToRead.h"

namespace {

// Entries read per block: a long window never needs more memory than this.
constexpr uint64_t kBlockEntries = 1 << 16;

[[noreturn]] void processFailed(const std::string& path) {
    throw std::runtime_error(errorMessage("Failed to process coverage file %s: %s\n", path.c_str(), strerror(errno)));
}

}  // namespace

CoverageReader::CoverageReader(std::string prefix, FILE* warnings) : prefix_(std::move(prefix)), warnings_(warnings) {}

CoverageReader::Entry::~Entry() {
    if (fd >= 0) close(fd);
}

CoverageReader::Entry& CoverageReader::entry(const std::string& contig) {
    auto found = entries_.find(contig);
    if (found != entries_.end()) return found->second;
    // The entry goes in before the file tests, so a contig with '/' or without a file is
    // remembered with n = 0 and the warning comes once. References to map elements stay valid when
    // others are added.
    Entry& e = entries_[contig];
    if (contig.find('/') != std::string::npos) {
        fprintf(warnings_, "Warning: contig %s has no coverage file (its name contains '/'); its depth counts as 0\n",
                contig.c_str());
        return e;
    }
    e.path = prefix_ + "_" + contig + ".bpu";
    struct stat st;
    // Only ENOENT means no depth; another stat failure goes on to the check and the open, so it is
    // not taken for an absent file.
    if (stat(e.path.c_str(), &st) != 0 && errno == ENOENT) return e;
    // Read by position with pread below: the door checks it first.
    checkToRead(e.path, ReadRole(readkind::kCoverageFile));
    e.fd = open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (e.fd < 0) processFailed(e.path);
    off_t size = lseek(e.fd, 0, SEEK_END);
    if (size < 0) processFailed(e.path);
    e.n = static_cast<uint64_t>(size) / 4;
    return e;
}

uint64_t CoverageReader::positions(const std::string& contig) { return entry(contig).n; }

float CoverageReader::windowAverage(int64_t from, int64_t to, const std::string& contig) {
    Entry& e = entry(contig);
    if (from < 0 || to <= from || static_cast<uint64_t>(from) >= e.n) return 0.0f;
    // Position p is entry p - 1; position 0 has no entry and counts as 0.
    const uint64_t first = from == 0 ? 0 : static_cast<uint64_t>(from) - 1;
    // With n = 10, the window from 1 to 4 reads entries 0 to 2, and the window from 8 to 20 reads
    // entries 7 and 8 but still divides by 12. The guard above leaves n and to at least 1, so the
    // subtraction cannot wrap.
    const uint64_t last = std::min<uint64_t>(e.n, static_cast<uint64_t>(to)) - 1;  // exclusive
    uint64_t sum = 0;
    for (uint64_t at = first; at < last;) {
        const uint64_t want = std::min(last - at, kBlockEntries);
        block_.resize(want * 4);
        size_t got = 0;
        while (got < block_.size()) {
            // pread may return fewer bytes than asked, so the loop goes on from got; a return of 0
            // leaves the block short, which the size test below turns into an exception.
            ssize_t n = pread(e.fd, block_.data() + got, block_.size() - got, static_cast<off_t>(at * 4 + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) processFailed(e.path);
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        if (got != block_.size())
            throw std::runtime_error(
                errorMessage("Failed to read coverage file %s, corrupted/truncated file at offset %ld\n",
                             e.path.c_str(), static_cast<long>(at * 4 + got)));
        for (size_t k = 0; k < want; ++k) {
            const unsigned char* b = &block_[4 * k];
            sum += uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        }
        at += want;
    }
    return static_cast<float>(sum) / static_cast<float>(to - from);
}

std::vector<float> coverageVector(std::vector<CoverageReader>& readers, int64_t a, int64_t b, const std::string& contig,
                                  const std::string& contig2) {
    std::vector<float> values(readers.size(), -1.0f);
    if (contig2 != "=" && contig2 != contig) return values;
    for (size_t i = 0; i < readers.size(); ++i)
        values[i] = readers[i].windowAverage(std::min(a, b), std::max(a, b), contig);
    return values;
}

// A normal depth of 0 gives infinity, or NaN when the tumor's depth is 0 too, so comparisons on
// the result must allow for both.
float coverageRatio(const std::vector<float>& coverage) {
    return coverage.size() == 2 ? coverage[1] / coverage[0] : -1.0f;
}

void chooseNearestFlank(ResolveCandidate& candidate, const LeftFlankPositions& leftPositions, int64_t W, bool forward,
                        std::vector<CoverageReader>& readers, const std::string& name) {
    auto lists = leftPositions.find(name);
    if (lists == leftPositions.end()) return;
    int64_t d = std::llabs(static_cast<int64_t>(candidate.pos2) - static_cast<int64_t>(candidate.pos1));
    for (int64_t f : lists->second[forward ? 1 : 0]) {
        const int64_t p = forward ? f : W, q = forward ? W : f;
        std::vector<float> coverage = coverageVector(readers, p, q, name, "=");
        if (coverage.size() == 2) {
            const float ratio = coverageRatio(coverage);
            // A NaN ratio fails both comparisons, so such a pair stays in the running.
            if ((p < q && ratio > 1) || (q < p && ratio < 1)) continue;
        }
        const int64_t distance = std::llabs(f - W);
        if (distance < d) {
            candidate.pos1 = static_cast<uint32_t>(p);
            candidate.pos2 = static_cast<uint32_t>(q);
            candidate.contig = name;
            d = distance;
        }
    }
}

void chooseRightFlank(ResolveCandidate& candidate, const LeftFlankSlots& leftSlots, double& bestPairScore,
                      const std::vector<float>& thisCoverage, int64_t W, bool forward, const std::string& name) {
    const float c = coverageRatio(thisCoverage);
    // The negated less-than also turns away a NaN ratio.
    if (!(c < candidate.ratio2)) return;
    auto slots = leftSlots.find(name);
    if (slots == leftSlots.end()) return;
    const LeftFlankSlot& slot = slots->second[forward ? 1 : 0];
    // Tested by itself because kUnset is so large that it could pass for a slot after W on the
    // reverse strand.
    if (slot.pos == LeftFlankSlot::kUnset) return;
    if (forward ? !(slot.pos < W) : !(slot.pos > W)) return;
    const double s = static_cast<double>(coverageRatio(slot.coverage)) + c;
    // bestPairScore carries over from call to call: ratios 0.5 and 0.25 give 0.75, which replaces
    // a best of 0.9 but not an equal 0.75.
    if (!(s < bestPairScore)) return;
    bestPairScore = s;
    candidate.pos1 = static_cast<uint32_t>(slot.pos);
    candidate.pos2 = static_cast<uint32_t>(W);
    candidate.orientation = forward ? 1 : 0;
    candidate.contig = name;
    candidate.coverage1 = slot.coverage;
    candidate.coverage2 = thisCoverage;
}
