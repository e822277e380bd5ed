/*
 * Turns genotype likelihoods and reads into the site columns and per-sample values of one VCF
 * record. The genotype step first walks each sample's likelihoods and empties the list of a sample
 * that proves flat; reads are tallied only afterwards, because the tally and the output loop both
 * take an empty list as not called. Dropped alleles keep their index in the internal tables but
 * are skipped on output, so written allele numbers count just the kept ones. Working buffers
 * belong to the thread and carry over between sites. The read helpers map a reference position to
 * a base or query offset inside an adapter-clipped window.
 */
#include "algo/annotator/AnnotationContext.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "algo/Algo.h"
#include "base/ErrorMessage.h"
#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

const std::string kFormatGT = "GT", kFormatPL = "PL", kFormatGQ = "GQ", kFormatAD = "AD", kFormatDP = "DP",
                  kFormatPGT = "PGT";

// Above this many walked genotypes PL is written only for diploid samples
// with reads.
constexpr long kMaxPLGenotypes = 100;
constexpr int kMaxGQ = 99;

// Working buffers of one thread, reused site after site.
}  // namespace

struct GenotypeScratch {
    GenotypeIndex walk{0, 0};
    std::vector<int> pls;
    std::vector<int> ad;  // per sample, nAlts + 1 counts
    std::vector<int> dp;  // per sample
    // Linked lists held in two arrays: firstColumn is indexed by read sample id, nextColumn by
    // sample column, and -1 ends a chain.
    std::vector<int32_t> firstColumn, nextColumn;
    std::string text;
};

namespace {

// Calls on one thread return the same object, still holding the previous site's values, so each
// buffer has to be cleared, resized or reassigned before it is read.
GenotypeScratch& scratch() {
    thread_local GenotypeScratch s;
    return s;
}

// The genotype rows of the thread's last finished site: the next context on
// the thread takes them over with their capacity, so a site allocates none.
std::vector<std::vector<int32_t>>& genotypeRows() {
    thread_local std::vector<std::vector<int32_t>> rows;
    return rows;
}

// -10 * log10 likelihood, rounded, within the int32 range (NaN and -inf
// likelihoods become the largest value).
int phredOf(double log10Likelihood) {
    double v = -10.0 * log10Likelihood;
    // The test is negated so that NaN, which fails every comparison, takes this branch too.
    if (!(v < double(INT_MAX))) return INT_MAX;
    if (v <= double(INT_MIN)) return INT_MIN;
    return int(std::lround(v));
}

bool involvesDropped(const std::vector<Allele>& alts, const std::vector<int>& counts) {
    for (size_t a = 1; a < counts.size(); ++a)
        if (counts[a] > 0 && isDroppedAllele(alts, a)) return true;
    return false;
}

// "./." for a diploid, "." for a haploid, empty for ploidy 0.
void noCallText(int ploidy, std::string& out) {
    out.clear();
    for (int i = 0; i < ploidy; ++i) {
        if (i) out += '/';
        out += '.';
    }
}

bool isACGT(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

}  // namespace

AnnotationContext::~AnnotationContext() {
    std::vector<std::vector<int32_t>>& rows = genotypeRows();
    // Swapping only when this context has the larger capacity keeps the bigger buffer for the
    // thread; the smaller one is freed with the context.
    if (genotypes.capacity() > rows.capacity()) rows.swap(genotypes);
}

int32_t readSampleId(const Read& read) { return read.readGroup ? read.readGroup->sampleIndex : -1; }

void adapterClipWindow(const Read& read, int32_t& begin, int32_t& end) {
    begin = std::max(begin, read.pos);
    end = std::min(end, read.end);
    const int32_t tlen = read.isize;
    if (tlen == 0 || tlen > 100) return;
    // By the SAM flag bits, clipping needs a paired read (0x1) that is mapped (0x4 clear) and
    // whose mate is mapped (0x8 clear).
    if (!(read.flag & 0x1) || (read.flag & 0x4) || (read.flag & 0x8)) return;
    const bool reverse = read.flag & 0x10, mateReverse = read.flag & 0x20;
    if (reverse == mateReverse) return;
    const int64_t absTlen = tlen < 0 ? -int64_t(tlen) : int64_t(tlen);
    if (!reverse) {
        // A forward read is cut at the fragment's end: pos 1000, end 1100, mpos 1030 and length 80
        // give end 1080. The sums are 64-bit so that large coordinates cannot overflow.
        if (int64_t(read.pos) <= int64_t(read.mpos) + tlen)
            end = int32_t(std::min<int64_t>(end, int64_t(read.pos) + absTlen));
    } else if (int64_t(read.mpos) + 1 < read.end) {
        // A reverse read is cut at its mate's start: pos 980 with mpos 1000 moves begin to 1000.
        begin = std::max(begin, read.mpos);
    }
}

// One pass keeps the two highest values. With no allele dropped, the row {-5, -1, -3} gives index
// 1 and margin 2. On a tie the lower index wins with margin 0, since only a strictly greater value
// replaces the best.
int bestAllele(const std::vector<Allele>& alts, const double* row, double& margin) {
    if (std::isnan(row[0])) return -1;
    const double kNone = -std::numeric_limits<double>::infinity();
    double best = kNone, second = kNone;
    int bestIndex = -1;
    for (size_t i = 0; i <= alts.size(); ++i) {
        if (isDroppedAllele(alts, i)) continue;
        if (row[i] > best) {
            second = best;
            best = row[i];
            bestIndex = int(i);
        } else {
            second = std::max(second, row[i]);
        }
    }
    margin = bestIndex < 0 ? 0 : best - second;
    return bestIndex;
}

char AnnotationContext::baseAt(const Read& read, int32_t pos) {
    if (read.nCigar == 0 || read.pos < 0) return 0;
    CigarCursor c;
    CigarCursor::init(read, c, Locus(read.pos), Locus(read.end), CIGAR_KIND_MATCH);
    int32_t begin = int32_t(c.wbeg), end = int32_t(c.wend);
    adapterClipWindow(read, begin, end);
    if (pos < begin || pos >= end) return 0;
    c.wbeg = Locus(begin);
    c.wend = Locus(end);
    const char* seq = nullptr;
    while (CigarCursor::next(read, c)) {
        // Only match segments are visited, so a position before this segment's start lies in a gap
        // such as a deletion and shows no base.
        if (Locus(pos) < c.sloc) return 0;
        if (Locus(pos) < c.eloc) {
            if (!seq) seq = read.getSeq();
            // For a segment starting at 100 with query offset 5, position 103 gives offset 8. The
            // range check keeps the index inside the sequence.
            const int32_t off = c.soff + int32_t(Locus(pos) - c.sloc);
            return off >= 0 && off < read.len ? seq[off] : 0;
        }
    }
    return 0;
}

int32_t AnnotationContext::offsetAt(const Read& read, int32_t pos, bool deletions) {
    if (read.nCigar == 0 || read.pos < 0 || pos < read.pos || pos >= read.end) return -1;
    CigarCursor c;
    // Deletions are visited only on request; otherwise a position inside one falls between two
    // match segments and gives -1.
    CigarCursor::init(read, c, Locus(read.pos), Locus(read.end),
                      CIGAR_KIND_MATCH | (deletions ? uint32_t(CIGAR_KIND_DEL) : 0u));
    int32_t begin = int32_t(c.wbeg), end = int32_t(c.wend);
    adapterClipWindow(read, begin, end);
    if (pos < begin || pos >= end) return -1;
    c.wbeg = Locus(begin);
    c.wend = Locus(end);
    while (CigarCursor::next(read, c)) {
        if (Locus(pos) < c.sloc) return -1;
        if (Locus(pos) < c.eloc) {
            // All positions of one deletion share the same offset. If the deletion has no base
            // after it within the read, the check below turns the result into -1.
            const int32_t off = c.kind == CIGAR_KIND_DEL ? c.eoff : c.soff + int32_t(Locus(pos) - c.sloc);
            return off >= 0 && off < read.len ? off : -1;
        }
    }
    return -1;
}

// The expected base is unit[(phase + count) % u], so the cycle continues unbroken from the window
// into the fetched blocks. Unit "CA" with phase 1 against ACACG matches A, C, A, C and stops at G,
// giving 4.
int64_t AnnotationContext::unitRun(int64_t from, std::string_view unit, size_t phase) const {
    const size_t u = unit.size();
    if (u == 0 || from < refStart) return 0;
    int64_t count = 0, at = from;
    if (refBases && *refBases) {
        const char* window = *refBases;
        for (; at < refEnd; ++at, ++count)
            if (window[at - refStart] != unit[(phase + size_t(count)) % u]) return count;
    }
    if (!context || !context->reference || !context->shard.contig) return count;
    constexpr int kBlock = 256;
    thread_local std::vector<char> block(kBlock);
    for (;;) {
        const int got =
            context->reference->fetch(context->shard.contig, uint32_t(at), uint32_t(at + kBlock), block.data());
        // A read error must not pass for the end of the contig.
        if (got < 0)
            throw std::runtime_error(errorMessage("Failed to fetch reference %s:%lld-%lld\n", context->shard.contig,
                                                  (long long)at + 1, (long long)at + kBlock));
        for (int i = 0; i < got; ++i, ++at, ++count)
            if (block[size_t(i)] != unit[(phase + size_t(count)) % u]) return count;
        // A block shorter than requested means the contig has ended; a full one means the run may
        // go on.
        if (got < kBlock) return count;
    }
}

void AnnotationContext::setSiteFields(VCFRecord& rec) const {
    rec.chrom = context && context->shard.contig ? context->shard.contig : "";
    rec.pos = uint32_t(pos);
    rec.end = uint32_t(pos + ref->length);
    rec.ref = *ref;
    // The record's ALT list is compacted here, and the GT and AD loops of setGenotypeFields must
    // skip the same alleles to stay aligned with it.
    for (const Allele& a : *alts)
        if (a.length != 0) rec.alts.push_back(a);
    rec.qual = qual;
    if (alleleMask & ALLELE_MASK_BND) rec.addInfoString("SVTYPE", "BND");
}

void AnnotationContext::setGenotypeFields(VCFRecord& rec) {
    GenotypeScratch& s = scratch();
    const std::vector<Allele>& alleles = *alts;
    const size_t nAlleles = alleles.size() + 1;
    const size_t nSamples = samples->size();
    if (genotypes.capacity() == 0) genotypes.swap(genotypeRows());
    // Resizing keeps the capacity of the inner vectors but also their old counts, hence the clear
    // for each sample below.
    genotypes.resize(nSamples);
    // GQ sums are taken around the first GQ: the plain sum of squares loses
    // every digit of the spread when the GQs are large (a lone genotype's GQ
    // is near 2^31) and close together.
    double gqShift = 0, gqSum = 0, gqSumSq = 0;
    long gqCount = 0;

    for (size_t si = 0; si < nSamples; ++si) {
        const std::string& name = (*samples)[si];
        GenotypeLikelihoods& gl = (*likelihoods)[si];
        std::vector<int32_t>& best = genotypes[si];
        best.clear();
        if (gl.gl.empty()) {
            noCallText(gl.ploidy, s.text);
            rec.setFormatString(name, kFormatGT, s.text);
            continue;
        }

        GenotypeIndex& g = s.walk;
        g.counts.resize(nAlleles);
        g.reset(gl.ploidy);
        s.pls.clear();
        int bestPL = INT_MAX, secondPL = INT_MAX;
        int64_t sum = 0;
        for (; g.index >= 0 && size_t(g.index) < gl.gl.size(); g.next()) {
            if (involvesDropped(alleles, g.counts)) continue;
            const int pl = phredOf(gl.gl[size_t(g.index)]);
            // The first kept genotype is taken whatever its value. Were it tested only against
            // INT_MAX, a sample whose genotypes all have that PL would leave best empty, and the
            // GT loop would index past its end. On a tie the earlier genotype stays.
            if (s.pls.empty() || pl < bestPL) {
                if (!s.pls.empty()) secondPL = bestPL;
                bestPL = pl;
                best.assign(g.counts.begin(), g.counts.end());
            } else {
                secondPL = std::min(secondPL, pl);
            }
            s.pls.push_back(pl);
            sum += pl;
        }
        const int64_t walked = int64_t(s.pls.size());
        // When genotypes were skipped, the sum is measured from the best of those left: three
        // remaining PLs of 7 give 21 - 7 * 3 = 0, which counts as flat.
        if (size_t(walked) < gl.gl.size()) sum -= int64_t(bestPL) * walked;

        if ((sum < 1 && alleleMask != 0) || walked == 0) {
            // Flat likelihoods say nothing about the genotype: the sample is
            // not called, for every later reader too.
            gl.gl.clear();
            best.clear();
            noCallText(gl.ploidy, s.text);
            rec.setFormatString(name, kFormatGT, s.text);
            continue;
        }

        // A diploid with 13 kept alleles has 91 genotypes and is within the limit; with 14 it has
        // 105 and gets PL only when there are reads.
        if (alleleMask != 0 && (walked <= kMaxPLGenotypes || (gl.ploidy == 2 && (pileup || clips))))
            for (int pl : s.pls) rec.setFormatInt(name, kFormatPL, int(int64_t(pl) - bestPL));

        s.text.clear();
        // Kept alleles are renumbered as they are met: with the second of three alternates
        // dropped, counts {1, 0, 0, 1} are written as "0/2".
        for (size_t a = 0, number = 0; a < nAlleles; ++a) {
            if (isDroppedAllele(alleles, a)) continue;
            for (int32_t k = 0; k < best[a]; ++k) {
                if (!s.text.empty()) s.text += '/';
                s.text += std::to_string(number);
            }
            ++number;
        }
        rec.setFormatString(name, kFormatGT, s.text);

        if (alleleMask != 0) {
            const int64_t gq = int64_t(secondPL) - bestPL;
            if (gqCount == 0) gqShift = double(gq);
            const double d = double(gq) - gqShift;
            gqSum += d;
            gqSumSq += d * d;
            ++gqCount;
            // Only the written value is capped; the mean and deviation use the full GQ.
            rec.setFormatInt(name, kFormatGQ, int(std::min<int64_t>(gq, kMaxGQ)));
        }
    }

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double shiftedMean = gqCount > 0 ? gqSum / double(gqCount) : nan;
    gqMean = gqCount > 0 ? gqShift + shiftedMean : nan;
    // GQs 10, 12 and 14 are summed as 0, 2 and 4: the sum is 6, the squares 20 and the shifted
    // mean 2, so the mean is 12 and the deviation sqrt((20 - 12) / 2) = 2.
    gqStddev = gqCount > 1 ? std::sqrt((gqSumSq - gqSum * shiftedMean) / double(gqCount - 1)) : nan;

    // AD and DP of the samples still called, tallied in one pass over the
    // reads: a read counts for every called sample whose id it carries.
    if (clips || pileup) tallyReads(s);
    for (size_t si = 0; si < nSamples; ++si) {
        const GenotypeLikelihoods& gl = (*likelihoods)[si];
        if (gl.gl.empty()) continue;
        const std::string& name = (*samples)[si];
        if (clips || pileup) {
            const int* ad = s.ad.data() + si * nAlleles;
            if (alleleMask != 0)
                for (size_t a = 0; a < nAlleles; ++a)
                    if (!isDroppedAllele(alleles, a)) rec.setFormatInt(name, kFormatAD, ad[a]);
            rec.setFormatInt(name, kFormatDP, s.dp[si]);
            continue;
        }
        // No reads: the inputs' merged values stay; a homozygous alternate
        // call keeps its phase as "1|1".
        const std::vector<int32_t>& best = genotypes[si];
        bool homAlt = false;
        for (size_t a = 1; a < nAlleles; ++a)
            if (!isDroppedAllele(alleles, a) && best[a] == 2) homAlt = true;
        if (gl.ploidy == 2 && best[0] == 0 && homAlt) {
            auto entry = rec.format.find(name);
            if (entry != rec.format.end()) {
                auto pgt = entry->second.find(kFormatPGT);
                if (pgt != entry->second.end() && !pgt->second.empty() && !pgt->second[0].empty()) {
                    // The old value is erased first so that "1|1" replaces it; a sample without a
                    // PGT value gets none.
                    entry->second.erase(pgt);
                    rec.setFormatString(name, kFormatPGT, "1|1");
                }
            }
        }
    }
}

// Scored clips take precedence and the pileup's bases are tallied only without them. Must run
// after flat samples have been emptied, or those would be counted too.
void AnnotationContext::tallyReads(GenotypeScratch& s) const {
    const std::vector<Allele>& alleles = *alts;
    const size_t nAlleles = alleles.size() + 1;
    const size_t nSamples = samples->size();
    s.ad.assign(nSamples * nAlleles, 0);
    s.dp.assign(nSamples, 0);
    // Columns by read sample id: the first column of an id, then the next
    // column with the same id. Only called samples are listed.
    s.firstColumn.clear();
    s.nextColumn.assign(nSamples, -1);
    // Going backwards and inserting at the head leaves each chain in rising column order: ids {5,
    // 7, 5} give 0 then 2 for id 5, and 1 for id 7.
    for (size_t si = nSamples; si-- > 0;) {
        const int32_t id = (*sampleIds)[si];
        if (id < 0 || (*likelihoods)[si].gl.empty()) continue;
        if (size_t(id) >= s.firstColumn.size()) s.firstColumn.resize(size_t(id) + 1, -1);
        s.nextColumn[si] = s.firstColumn[size_t(id)];
        s.firstColumn[size_t(id)] = int32_t(si);
    }
    auto firstColumnOf = [&](const Read& read) {
        const int32_t id = readSampleId(read);
        return id >= 0 && size_t(id) < s.firstColumn.size() ? s.firstColumn[size_t(id)] : -1;
    };

    if (clips) {
        const double* row = readLikelihoods;
        for (const ReadClip& clip : *clips) {
            const double* thisRow = row;
            // The row advances before any skip, so that clips and likelihood rows stay in step.
            row += nAlleles;
            int32_t col = firstColumnOf(*clip.read);
            if (col < 0) continue;
            double margin = 0;
            const int a = bestAllele(alleles, thisRow, margin);
            // A margin of 0.1 is too small to credit an allele in AD, though the read may still
            // count in DP below.
            const bool informative = a >= 0 && margin > kReadInformativeMargin;
            int acgt = -1;  // whether the read shows A, C, G or T at pos; -1 not looked up
            for (; col >= 0; col = s.nextColumn[size_t(col)]) {
                if (informative) ++s.ad[size_t(col) * nAlleles + size_t(a)];
                // DP depends on the inputs: with a pileup, a diploid counts every clip and other
                // ploidies only reads showing A, C, G or T at pos; without a pileup, only
                // informative reads count.
                if (pileup && (*likelihoods)[size_t(col)].ploidy != 2) {
                    if (acgt < 0) acgt = isACGT(baseAt(*clip.read, pos));
                    s.dp[size_t(col)] += acgt;
                } else if (pileup || informative) {
                    ++s.dp[size_t(col)];
                }
            }
        }
        return;
    }

    // Maps a read base to the allele beginning with it. Dropped alleles have no bases and get no
    // entry; the uint8_t casts keep a negative char from indexing before the table.
    int alleleOfBase[256];
    std::fill(std::begin(alleleOfBase), std::end(alleleOfBase), -1);
    if (ref->length > 0) alleleOfBase[uint8_t(ref->bases[0])] = 0;
    for (size_t k = 0; k < alleles.size(); ++k)
        if (alleles[k].length > 0) alleleOfBase[uint8_t(alleles[k].bases[0])] = int(k + 1);
    for (const Read* read : *pileup) {
        // Reads are ordered by start, so none after this one can cover pos.
        if (read->pos > pos) break;
        if (pos >= read->end) continue;
        int32_t col = firstColumnOf(*read);
        if (col < 0) continue;
        const char base = baseAt(*read, pos);
        // A read with a deletion at pos, or with pos in its clipped part, adds to neither AD nor
        // DP.
        if (!base) continue;
        const int a = alleleOfBase[uint8_t(base)];
        for (; col >= 0; col = s.nextColumn[size_t(col)]) {
            if (a >= 0) ++s.ad[size_t(col) * nAlleles + size_t(a)];
            s.dp[size_t(col)] += isACGT(base);
        }
    }
}
