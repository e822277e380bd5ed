/*
 * Groups the variants of a region by which haplotypes carry them and writes a phase into their
 * records. add turns a variant's carriers into a bit pattern plus a signed record number, stored
 * in two parallel lists; phase then compares the patterns by one of two methods. Both write
 * through groupId and setPhase, which look records up by number, so records must not be removed or
 * reordered between add and phase.
 */
#include "algo/annotator/Phaser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

#include "readdata/vcf/VCFRecord.h"

namespace {

bool isNonRef(const Allele& a) {
    if (a.length <= 0 || !a.bases) return false;
    if (isSymbolicCode(a)) return static_cast<unsigned char>(a.bases[0]) == SYMBOLIC_NON_REF;
    return std::string_view(a.bases, size_t(a.length)) == "<NON_REF>";
}

// Holds for a variant whose pattern tells no non-reference haplotypes apart, such as one that they
// all carry.
bool isZero(const std::vector<bool>& pattern) {
    for (bool bit : pattern)
        if (bit) return false;
    return true;
}

}  // namespace

BuggyPhaser::BuggyPhaser(const std::vector<Allele>& haplotypes, std::vector<VCFRecord>* records)
    : haplotypeCount(int(haplotypes.size())), refHaplotype(-1), records(records) {
    for (size_t h = 0; h < haplotypes.size(); ++h) {
        if (haplotypes[h].mark != 0) {
            refHaplotype = int(h);
            break;
        }
    }
    scratchPattern.assign(size_t(haplotypeCount), false);
}

void BuggyPhaser::add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& allelehaps) {
    int k = -1;
    for (size_t i = 0; i < alts.size(); ++i) {
        if (alts[i].length <= 0 || isNonRef(alts[i])) continue;
        if (k >= 0) return;  // several real alternate alleles: not phased
        k = int(i);
    }
    if (k < 0) return;
    // The caller appends the record before adding it; without one (or
    // without the allele's haplotype list) there is nothing to point at.
    if (!records || records->empty() || allelehaps.size() <= size_t(k) + 1) return;
    const std::vector<int>& carriers = allelehaps[size_t(k) + 1];
    // Checked before anything is stored, so a rejected variant leaves patterns and recordRefs
    // equally long.
    for (int h : carriers)
        if (h < 0 || h >= haplotypeCount) return;

    // The pattern's orientation is decided by whether haplotype t is among
    // the carriers: t is 1 when the reference haplotype is the first one,
    // else 0 (not the reference haplotype's own index).
    const int t = refHaplotype == 0 ? 1 : 0;
    bool inL = false;
    for (int h : carriers) inL = inL || h == t;
    // Complementary variants get the same bits with opposite signs. With four haplotypes and
    // reference 0, carriers {1,3} include t = 1, so the bits mark the others: 0010, positive.
    // Carriers {2} do not, so the bits mark them: 0010, negative.
    scratchPattern.assign(size_t(haplotypeCount), inL);
    for (int h : carriers) scratchPattern[size_t(h)] = !inL;
    // The reference bit is cleared in both orientations so that it cannot make two patterns
    // differ.
    if (refHaplotype >= 0) scratchPattern[size_t(refHaplotype)] = false;

    patterns.push_back(scratchPattern);
    // Numbering from 1 lets the first record carry a sign too, which 0 could not.
    const int ref = int(records->size());
    recordRefs.push_back(inL ? ref : -ref);
}

void BuggyPhaser::phase(const char* sample) {
    if (mode == 1)
        phaseByPattern(sample);
    else if (mode == 2)
        phaseByPairs(sample);
}

std::string BuggyPhaser::groupId(int ref) const {
    // For a record at position 99 with REF A and first ALT G, the result is "100_A_G".
    const VCFRecord& rec = (*records)[size_t(std::abs(ref)) - 1];
    char pos[16];
    snprintf(pos, sizeof pos, "%u_", rec.pos + 1);
    std::string id = pos;
    if (rec.ref.bases && rec.ref.length > 0) id.append(rec.ref.bases, size_t(rec.ref.length));
    id += '_';
    // A symbolic first ALT contributes its text, never its code byte.
    if (!rec.alts.empty()) id += alleleToString(rec.alts[0]);
    return id;
}

void BuggyPhaser::setPhase(int ref, const char* sample, const std::string& pid, const char* pgt) const {
    VCFRecord& rec = (*records)[size_t(std::abs(ref)) - 1];
    VCFRecord::KeyValues& values = rec.format[sample];
    values.erase("PID");
    values.erase("PGT");
    // Literal texts: the identifier carries reference bases.
    rec.setFormatString(sample, "PID", pid);
    // A site called homozygous for an alternate allele lies on both
    // haplotypes of the group whatever its orientation: its phased genotype
    // is that allele twice, never "0|1".
    const auto gt = values.find("GT");
    if (gt != values.end() && gt->second.size() == 1) {
        const std::string& g = gt->second.front();
        const size_t sep = g.find_first_of("/|");
        // Compares the text on both sides of the separator: "1/1" becomes "1|1", while "0/1",
        // "0/0" and "./." fall through to the group's phase.
        if (sep != std::string::npos && sep > 0 && g.compare(0, sep, g, sep + 1, std::string::npos) == 0 &&
            g.compare(0, sep, "0") != 0 && g[0] != '.') {
            rec.setFormatString(sample, "PGT", g.substr(0, sep) + "|" + g.substr(0, sep));
            return;
        }
    }
    rec.setFormatString(sample, "PGT", pgt);
}

void BuggyPhaser::phaseByPairs(const char* sample) {
    const size_t n = recordRefs.size();
    // 0 means ungrouped; otherwise the absolute value is the group number and the sign the side
    // within the group.
    std::vector<int> group(n, 0);
    int c = 0;
    for (size_t i = 0; i < n; ++i) {
        const bool zeroI = isZero(patterns[i]);
        for (size_t j = i + 1; j < n; ++j) {
            const bool zeroJ = isZero(patterns[j]);
            const bool samePattern = patterns[i] == patterns[j];
            const bool sameSign = (recordRefs[i] > 0) == (recordRefs[j] > 0);
            int link;  // 1 in phase, -1 opposite phase
            if (zeroI || zeroJ || (samePattern && sameSign))
                link = 1;
            else if (samePattern)
                link = -1;
            else
                continue;
            if (group[i] == 0) {
                // Returning here leaves the records untouched, because writing starts only after
                // the links are complete.
                if (group[j] != 0) return;  // conflict: the region stays unphased
                ++c;
                group[i] = c;
                group[j] = link * c;
            } else if (group[j] == 0) {
                // The signs multiply: an opposite link to a variant on side -2 gives +2.
                group[j] = link * group[i];
            }
        }
    }

    for (int g = 1; g <= c; ++g) {
        std::string pid;
        uint32_t first = 0, last = 0;
        bool seen = false;
        for (size_t k = 0; k < n; ++k) {
            if (std::abs(group[k]) != g) continue;
            const VCFRecord& rec = (*records)[size_t(std::abs(recordRefs[k])) - 1];
            if (!seen) {
                // Variants are visited in the order they were added, so the group's first one
                // supplies the identifier and the start of the span.
                pid = groupId(recordRefs[k]);
                first = rec.pos;
                seen = true;
            }
            setPhase(recordRefs[k], sample, pid, group[k] > 0 ? "0|1" : "1|0");
            last = rec.pos;
        }
        phaseSpan += int(last) - int(first);
    }
}

void BuggyPhaser::phaseByPattern(const char* sample) {
    std::map<std::vector<bool>, std::vector<int>> byPattern;  // lexicographic bit order
    for (size_t k = 0; k < recordRefs.size(); ++k) byPattern[patterns[k]].push_back(recordRefs[k]);
    const std::vector<int>* zeroGroup = nullptr;
    for (const auto& [pattern, refs] : byPattern)
        if (isZero(pattern)) zeroGroup = &refs;
    // With two or more non-zero patterns there is no single group for the zero-pattern variants to
    // join, so nothing is written.
    if (zeroGroup && byPattern.size() > 2) return;

    for (const auto& [pattern, refs] : byPattern) {
        if (&refs == zeroGroup) continue;
        // A lone variant has nothing to be phased with unless zero-pattern variants join it.
        if (refs.size() < 2 && !zeroGroup) continue;
        int idRef = std::abs(refs.front());
        // Numbers were appended in record order, so the front of each list is its earliest, and
        // the smaller of the two names the joint group.
        if (zeroGroup) idRef = std::min(idRef, std::abs(zeroGroup->front()));
        const std::string pid = groupId(idRef);
        const bool firstPositive = refs.front() > 0;
        for (int e : refs) setPhase(e, sample, pid, (e > 0) == firstPositive ? "0|1" : "1|0");
        if (zeroGroup)
            for (int z : *zeroGroup) setPhase(z, sample, pid, "1|1");
    }
}
