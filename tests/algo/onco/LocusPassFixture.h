#pragma once
// Reads and debug-line helpers of the quality-30 per-locus pass tests
// (Somassem's and the novo engine's): stacks of reads over one site, and
// the pass's stderr in the order the BAM-text oracle prints it.
#include <algorithm>
#include <string>
#include <vector>

#include "TumorNormalRig.h"
#include "support/TestSupport.h"

namespace olvex::test {

// Case k of a table of locus cases has its site at k * 300 + 150.
inline int locusCaseSite(int k) { return k * 300 + 150; }

// A random contig (`seed`) for `cases` such cases, the site of case `nCase`
// an N.
inline std::string locusCaseContig(int cases, unsigned seed, int nCase) {
    std::string b = randomBases(size_t(cases) * 300, seed);
    b[size_t(locusCaseSite(nCase))] = 'N';
    return b;
}

// The base a mismatch puts over `bases[pos0]`: 'C' over an 'A', else 'A'.
inline char locusAltBase(const std::string& bases, int pos0) { return bases[size_t(pos0)] == 'A' ? 'C' : 'A'; }

enum LocusReadKind { Ref, Mismatch, Deletion2 };

// `count` reads of `length` bases of `bases` starting half a read before
// `site`: reference bases, or a mismatch ('C' over an 'A', else 'A') or a
// 2-base deletion at the site; named `tag` and their number.
inline std::string locusReads(const std::string& bases, int site, LocusReadKind kind, int count, const std::string& rg,
                              const std::string& tag, int mapq = 60, char qual = '?', int length = 50) {
    std::string out;
    const int start = site - length / 2, before = site - start;
    for (int i = 0; i < count; ++i) {
        std::string seq = bases.substr(size_t(start), size_t(length)), cigar = std::to_string(length) + "M";
        if (kind == Mismatch) seq[size_t(before)] = locusAltBase(bases, site);
        if (kind == Deletion2) {
            seq = bases.substr(size_t(start), size_t(before)) + bases.substr(size_t(site + 2), size_t(length - before));
            cigar = std::to_string(before) + "M2D" + std::to_string(length - before) + "M";
        }
        out += tumorNormalSam(tag + std::to_string(i), 0, start + 1, mapq, cigar, 0, 0, seq,
                              std::string(size_t(length), qual), rg);
    }
    return out;
}

// The "At locus"/"Locus" lines as printed, the per-base lines sorted (their
// order among reads is the cache's), then the non-zero depths, 1-based.
inline std::string locusPassLines(const std::string& err, const std::vector<int>& depths) {
    std::vector<std::string> locus, base;
    for (const std::string& l : splitLines(err)) (l.rfind("lociCalcSingleRead", 0) == 0 ? base : locus).push_back(l);
    std::sort(base.begin(), base.end());
    std::string out;
    for (const auto* list : {&locus, &base})
        for (const std::string& l : *list) out += l + "\n";
    out += "depth";
    for (size_t i = 0; i < depths.size(); ++i)
        if (depths[i]) out += " " + std::to_string(i + 1) + ":" + std::to_string(depths[i]);
    return out + "\n";
}

// The lines of `contig` position `site` (0-based) led by `lead`, joined.
inline std::string locusLinesAt(const std::string& lines, int site, const std::string& lead,
                                const std::string& contig = "chr1") {
    const std::string key = lead + " " + contig + ":" + std::to_string(site + 1) + " ";
    std::string out;
    for (const std::string& l : splitLines(lines))
        if (l.rfind(key, 0) == 0) out += l + "\n";
    return out;
}

}  // namespace olvex::test
