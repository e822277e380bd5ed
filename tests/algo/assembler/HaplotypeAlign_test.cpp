// Haplotype-to-reference alignment and the incremental workspace aligner:
// the single and workspace entry points on a table of cases; the shape of
// every accepted cigar and the placement of single indels against bcftools
// norm on random near-reference haplotypes; the incremental aligner on
// sorted regions of haplotypes against the full aligner, with the optimal
// paths counted by a path counter of the test's own; the carving and
// growth of the workspace and the allocations it avoids.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Cigar.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/HaplotypeAlign.h"
#include "algo/assembler/HaplotypeResume.h"
#include "algo/assembler/IndelVcf.h"
#include "algo/assembler/SmithWaterman.h"
#include "support/TestSupport.h"

// ---- A counting operator new, for this test binary only -------------------

namespace {
// The counters are per thread, so a test measures only the allocations of the thread it runs on
// and other threads cannot disturb it.
thread_local bool tCounting = false;
thread_local long tAllocations = 0;
thread_local size_t tLargestAllocation = 0;
// Makes the next allocation on this thread fail, whichever code asks for it, so it has to be set
// directly before the call under test.
thread_local bool tFailNext = false;
}  // namespace

namespace {
// The one place where all the replaced operators get memory. A forced failure clears its flag
// first, so exactly one request fails, and that request is not counted.
void* countedAllocation(size_t bytes) {
    if (tFailNext) {
        tFailNext = false;
        return nullptr;
    }
    if (tCounting) {
        ++tAllocations;
        tLargestAllocation = std::max(tLargestAllocation, bytes);
    }
    // malloc may return null for zero bytes, which the throwing operators would take for exhausted
    // memory, so an empty request asks for one byte.
    return std::malloc(bytes ? bytes : 1);
}
// The throwing operators must not return null, so a failed request becomes bad_alloc here, while
// the nothrow operators hand the null on to their caller.
void* countedOrThrow(size_t bytes) {
    void* p = countedAllocation(bytes);
    if (!p) throw std::bad_alloc();
    return p;
}
}  // namespace

// These replace the global operators for the whole binary. Every form gets its memory from malloc
// and gives it back with free, so the single, array, sized and nothrow forms can be mixed without
// a mismatch.
void* operator new(size_t bytes) { return countedOrThrow(bytes); }
void* operator new[](size_t bytes) { return countedOrThrow(bytes); }
void* operator new(size_t bytes, const std::nothrow_t&) noexcept { return countedAllocation(bytes); }
void* operator new[](size_t bytes, const std::nothrow_t&) noexcept { return countedAllocation(bytes); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace HaplotypeAlign_test {

namespace {

using namespace SMITHWATERMAN;
using olvex::test::Resume;
using olvex::test::resumeValues;
using olvex::test::sortedBody;
using olvex::test::VcfRecord;
using olvex::test::vcfText;

// Counts the allocations of the current thread from construction to destruction. Two of these must
// not overlap on a thread: the inner one would reset the outer one's numbers and switch counting
// off when it ends. Counting goes on while the object lives, so read the count before other code
// in the scope can allocate.
class AllocationCount {
public:
    AllocationCount() {
        tAllocations = 0;
        tLargestAllocation = 0;
        tCounting = true;
    }
    ~AllocationCount() { tCounting = false; }
    long count() const { return tAllocations; }
    size_t largest() const { return tLargestAllocation; }
};

// The full and incremental aligners take texts that are already padded, whereas the haplotype
// entry points take the bare texts. The padding is ten bases at each end, so a text of 13 bases
// becomes 33.
std::string padded(const std::string& s) { return ALIGN_PADDING + s + ALIGN_PADDING; }

// The workspace form for one haplotype on its own (the first of a region).
bool alignAlone(const std::string& ref, const std::string& hap, Cigar& cigar) {
    // A new workspace for each call, sized for exactly this pair of lengths, so no cells of
    // another haplotype can play a part in the result.
    AlignWorkspace ws;
    prepareAlignWorkspace(ws, int32_t(ref.size()), int32_t(hap.size()));
    // The resume values are counted on the padded haplotype, so 46 bases give a Q of 66. The
    // values 0, Q, 1, 0 stand for a haplotype that has nothing to take over from a neighbour.
    const int32_t Q = int32_t(hap.size() + 2 * ALIGN_PADDING.size());
    return alignHaplotypeToRefInWorkspace(ref.data(), int32_t(ref.size()), hap.data(), int32_t(hap.size()), 0, Q, 1, 0,
                                          int32_t(hap.size()), cigar, ws);
}

// ---- The two entry points on a table of cases -----------------------------

TEST(AlignHaplotypeToRef, Cases) {
    // The reference has 47 bases and its run of six T covers the indices 22 to 27. The cases rely
    // on this: an indel anywhere in the run has to be reported after 22 matches.
    const std::string ref = "GATTACAGGCTTCAGGTCCAAATTTTTTGCCAGTCAGGATCACTGAC";
    const std::string runIns = ref.substr(0, 22) + "T" + ref.substr(22);  // one more T in the run of six
    // Inserting these would cost more than clipping them with the padding.
    std::string novel;
    for (int i = 0; i < 40; ++i) novel += "CGCCG";
    struct Case {
        const char* what;
        std::string hap;
        bool single, workspace;  // which entry points take the case
        bool accepted;
        std::string cigar;
    };
    const int R = int(ref.size());
    // With R = 47 the expected texts come out as 42M5D for the short haplotype, 22M1I25M for the
    // extra T and 22M1D24M for the missing one. In each the M and D lengths add up to 47, which is
    // what covering the whole reference means.
    const Case cases[] = {
        {"equal to the reference", ref, true, true, true, std::to_string(R) + "M"},
        {"five bases short at the end", ref.substr(0, R - 5), true, true, true, std::to_string(R - 5) + "M5D"},
        {"novel leading bases, too many to insert", novel + ref, true, true, false, ""},
        {"an inserted base lands at the left end of its run", runIns, true, true, true,
         "22M1I" + std::to_string(R - 22) + "M"},
        {"a deleted base of the run, also leftmost", ref.substr(0, 22) + ref.substr(23), true, true, true,
         "22M1D" + std::to_string(R - 23) + "M"},
        {"a SNP", ref.substr(0, 30) + "C" + ref.substr(31), true, true, true, std::to_string(R) + "M"},
        {"empty haplotype", "", false, true, true, std::to_string(R) + "D"},
    };
    for (const Case& c : cases) {
        if (c.single) {
            Cigar cigar;
            const bool ok = alignHaplotypeToRef(ref.data(), R, c.hap.data(), int32_t(c.hap.size()), cigar);
            EXPECT_EQ(ok, c.accepted) << "single: " << c.what << " " << cigar.toString();
            // The cigar is compared only when the alignment was accepted as expected; nothing is
            // asked of the cigar of a refused haplotype.
            if (ok && c.accepted) {
                EXPECT_EQ(cigar.toString(), c.cigar) << "single: " << c.what;
            }
        }
        if (c.workspace) {
            Cigar cigar;
            const bool ok = alignAlone(ref, c.hap, cigar);
            EXPECT_EQ(ok, c.accepted) << "workspace: " << c.what << " " << cigar.toString();
            if (ok && c.accepted) {
                EXPECT_EQ(cigar.toString(), c.cigar) << "workspace: " << c.what;
            }
        }
    }
}

TEST(AlignHaplotypeToRef, WorkspaceRefusesAHaplotypeItWasNotPreparedFor) {
    const std::string ref = "ACGTACGGTCAGT", hap = "ACGTACGGTCAGTT";
    AlignWorkspace ws;
    // Both the reference and the prepared haplotype length are 13 while the haplotype has 14
    // bases, so it is too long by a single base.
    prepareAlignWorkspace(ws, int32_t(ref.size()), int32_t(hap.size()) - 1);
    Cigar cigar;
    const int32_t Q = int32_t(hap.size() + 20);
    EXPECT_THROW(alignHaplotypeToRefInWorkspace(ref.data(), int32_t(ref.size()), hap.data(), int32_t(hap.size()), 0, Q,
                                                1, 0, int32_t(hap.size()), cigar, ws),
                 std::invalid_argument);
    // Here the haplotype of 3 bases fits easily and its Q of 23 is right, but the reference length
    // is 12 instead of the prepared 13. A shorter reference is refused too, so the length has to
    // be the prepared one.
    EXPECT_THROW(
        alignHaplotypeToRefInWorkspace(ref.data(), int32_t(ref.size()) - 1, hap.data(), 3, 0, 23, 1, 0, 3, cigar, ws),
        std::invalid_argument);
}

// ---- Random near-reference haplotypes -------------------------------------

std::string repeatRichText(std::mt19937& rng, size_t n) {
    // Each pass appends a unit of one to four bases, repeated one to four times, and then up to
    // three loose bases. A pass adds at most 19 bases, and the final resize cuts the text to
    // exactly n.
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::string s;
    while (s.size() < n) {
        std::string unit;
        for (int i = pick(1, 4); i > 0; --i) unit += "ACGT"[pick(0, 3)];
        for (int i = pick(1, 4); i > 0; --i) s += unit;
        for (int i = pick(0, 3); i > 0; --i) s += "ACGT"[pick(0, 3)];
    }
    s.resize(n);
    return s;
}

// One event at `at` of the reference: a SNP, an insertion (copying the bases
// before it half of the time, so that it sits in a repeat) or a deletion.
enum EventKind { kSnp, kInsertion, kDeletion };
// The event has to fit: a deletion needs at + len to be within the reference, since substr throws
// when it starts past the end, and a SNP needs `at` to be the index of a base.
std::string applyEvent(std::mt19937& rng, const std::string& ref, int at, EventKind kind, int len) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    if (kind == kSnp) {
        std::string h = ref;
        // Moving one to three places round the four letters can never land on the base already
        // there. For C, index 1, a step of 3 gives 4 % 4 = 0, which is A.
        h[size_t(at)] = "ACGT"[(std::string("ACGT").find(ref[size_t(at)]) + size_t(pick(1, 3))) % 4];
        return h;
    }
    if (kind == kDeletion) return ref.substr(0, size_t(at)) + ref.substr(size_t(at + len));
    std::string ins;
    // Copying needs len bases in front of the site; closer to the start the insertion falls back
    // to random bases. A copied insertion is a tandem repeat, so several placements describe the
    // same haplotype.
    if (pick(0, 1) && at >= len)
        ins = ref.substr(size_t(at - len), size_t(len));
    else
        for (int i = 0; i < len; ++i) ins += "ACGT"[pick(0, 3)];
    return ref.substr(0, size_t(at)) + ins + ref.substr(size_t(at));
}

// A haplotype with one to three events between `lo` and `hi` of the reference.
std::string nearReference(std::mt19937& rng, const std::string& ref, int lo, int hi, int maxEvents) {
    // Sites may coincide and some events may be skipped, so the result can carry fewer events than
    // were drawn and can even equal the reference.
    auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
    std::string h = ref;
    std::vector<int> sites;
    for (int n = pick(1, maxEvents); n > 0; --n) sites.push_back(pick(lo, hi));
    std::sort(sites.rbegin(), sites.rend());  // from the right, so earlier sites keep their place
    for (int at : sites) {
        const EventKind kind = EventKind(pick(0, 2));
        const int len = pick(1, 6);
        // The check uses the current length, which earlier events may have changed. It keeps a
        // deletion inside the text with at least one base left behind it, so a haplotype never
        // becomes empty here.
        if (at + len >= int(h.size())) continue;
        h = applyEvent(rng, h, at, kind, len);
    }
    return h;
}

TEST(AlignHaplotypeToRef, AcceptedCigarsCoverTheReferenceAndTheHaplotype) {
    std::mt19937 rng(11);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Acceptances are counted per entry point, index 0 for the single form and 1 for the workspace
    // form, because refusals are allowed in this test.
    int accepted[2] = {0, 0}, total = 0;
    for (int round = 0; round < 40; ++round) {
        const std::string ref = repeatRichText(rng, size_t(pick(30, 160)));
        const int R = int(ref.size());
        for (int k = 0; k < 8; ++k) {
            // Events anywhere, the ends included, and now and then a novel end.
            std::string hap = nearReference(rng, ref, 0, R - 1, 3);
            if (pick(0, 9) == 0) hap = repeatRichText(rng, 8) + hap;
            if (pick(0, 9) == 0) hap += repeatRichText(rng, 8);
            // Up to six leading bases go. The reference has at least 30 bases and three deletions
            // remove at most 18, so at least 12 remain and the cut stays inside the text.
            if (pick(0, 9) == 0) hap = hap.substr(size_t(pick(1, 6)));
            ++total;
            for (int form = 0; form < 2; ++form) {
                Cigar cigar;
                const bool ok = form == 0 ? alignHaplotypeToRef(ref.data(), R, hap.data(), int32_t(hap.size()), cigar)
                                          : alignAlone(ref, hap, cigar);
                // A refusal is a legitimate answer for a haplotype with a novel or damaged end.
                // The counts after the loops make sure that enough haplotypes get past this line.
                if (!ok) continue;
                ++accepted[form];
                const char* name = form == 0 ? "single" : "workspace";
                EXPECT_EQ(cigar.getReferenceLength(), R) << name << " " << cigar.toString() << "\n"
                                                         << ref << "\n"
                                                         << hap;
                EXPECT_EQ(cigar.getReadLength(), int(hap.size())) << name << " " << cigar.toString();
                for (uint32_t e : cigar) EXPECT_NE(Cigar::op(e), kCigarSoftClip) << name << " " << cigar.toString();
                // Neighbouring elements have to differ in their operator, so 5M3M has to appear as
                // 8M. Comparing cigars as text elsewhere depends on this single form.
                for (size_t i = 1; i < cigar.size(); ++i)
                    EXPECT_NE(Cigar::op(cigar[i]), Cigar::op(cigar[i - 1])) << name << " " << cigar.toString();
            }
        }
    }
    // There are 40 * 8 = 320 haplotypes, so each entry point must accept more than 160 of them, or
    // the checks in the loop would say little.
    EXPECT_GT(accepted[0], total / 2);
    EXPECT_GT(accepted[1], total / 2);
}

// ---- Single indels against bcftools norm ----------------------------------

// The one indel of `cigar` as a VCF record (anchored on the base before it).
bool indelRecord(const Cigar& cigar, const std::string& ref, const std::string& hap, long contigStart, VcfRecord& rec) {
    // r and q count the reference and haplotype bases consumed so far. contigStart is a 0-based
    // offset, so contigStart + r is the 1-based position of the base just before the indel, as VCF
    // wants it.
    int r = 0, q = 0, found = 0;
    for (uint32_t e : cigar) {
        const int len = int(Cigar::length(e));
        switch (Cigar::op(e)) {
            case kCigarMatch:
                r += len;
                q += len;
                break;
            case kCigarIns:
                ++found;
                // For 22M1I25M on the table's reference with contigStart 0 this gives position 22,
                // REF A and ALT AT: the anchor is index 21 and the inserted T is haplotype base
                // 22.
                rec = {contigStart + r, ref.substr(size_t(r - 1), 1),
                       ref.substr(size_t(r - 1), 1) + hap.substr(size_t(q), size_t(len))};
                q += len;
                break;
            case kCigarDel:
                ++found;
                // A deletion keeps the anchor in both alleles. 22M1D24M on the same reference
                // gives position 22, REF AT and ALT A.
                rec = {contigStart + r, ref.substr(size_t(r - 1), size_t(len) + 1), ref.substr(size_t(r - 1), 1)};
                r += len;
                break;
            default:
                // A clip or other operator means that the cigar cannot be told as one indel, so no
                // record is made.
                return false;
        }
    }
    return found == 1 && rec.pos > contigStart;
}

TEST(AlignHaplotypeToRef, SingleIndelsSitWhereBcftoolsNormPutsThem) {
    ASSERT_TRUE(olvex::test::requireProgram("bcftools"));
    std::mt19937 rng(5);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Regions of one contig, each with haplotypes of one indel placed
    // anywhere inside the repeat it falls in.
    const std::string contig = repeatRichText(rng, 6000);
    std::vector<VcfRecord> placed[2], ours[2];
    int moved = 0;
    for (int region = 0; region < 50; ++region) {
        // Regions start 120 bases apart and are at most 110 long, so they do not overlap, and the
        // fifty of them fit in the 6000 bases of the contig.
        const int start = region * 120, R = pick(60, 110);
        const std::string ref = contig.substr(size_t(start), size_t(R));
        for (int k = 0; k < 5; ++k) {
            // The site keeps 15 bases clear of the start, and a deletion of up to five bases ends
            // at least ten before the region's end. So there is always an anchor base at at - 1,
            // and matching sequence on both sides.
            const int at = pick(15, R - 15), len = pick(1, 5);
            const EventKind kind = pick(0, 1) ? kInsertion : kDeletion;
            const std::string hap = applyEvent(rng, ref, at, kind, len);
            // Where it was put: after `at` reference bases.
            const VcfRecord where =
                kind == kDeletion
                    ? VcfRecord{start + at, ref.substr(size_t(at - 1), size_t(len) + 1), ref.substr(size_t(at - 1), 1)}
                    : VcfRecord{start + at, ref.substr(size_t(at - 1), 1),
                                ref.substr(size_t(at - 1), 1) + hap.substr(size_t(at), size_t(len))};
            for (int form = 0; form < 2; ++form) {
                Cigar cigar;
                const bool ok = form == 0 ? alignHaplotypeToRef(ref.data(), R, hap.data(), int32_t(hap.size()), cigar)
                                          : alignAlone(ref, hap, cigar);
                // With one short indel and matching flanks there is no reason to refuse, so a
                // refusal ends the test instead of being skipped.
                ASSERT_TRUE(ok) << ref << "\n" << hap;
                VcfRecord rec;
                // An indel slid to the region's first base has no anchor there.
                if (!indelRecord(cigar, ref, hap, start, rec)) continue;
                placed[form].push_back(where);
                ours[form].push_back(rec);
                // Counts, for the single form only, the indels that the aligner reports at another
                // place than where they were put. Without such cases, an aligner that simply kept
                // the original placement would pass too.
                moved += form == 0 && rec.pos != where.pos;
            }
        }
    }
    EXPECT_GT(moved, 30) << "too few indels needed moving to show anything";
    olvex::test::TempDir dir;
    olvex::test::writeFile(dir.file("ref.fa"), ">chrT\n" + contig + "\n");
    for (int form = 0; form < 2; ++form) {
        // Each form sees 50 * 5 = 250 haplotypes, and more than 200 must have given a record for
        // the comparison to carry weight.
        ASSERT_GT(placed[form].size(), 200u);
        olvex::test::writeFile(dir.file("placed.vcf"), vcfText(placed[form], contig.size()));
        // bcftools norm shifts each indel to the leftmost equivalent place against the contig. It
        // gets the original placements, not the aligner's, so its answer is independent of the
        // code under test.
        const std::string norm =
            olvex::test::runOk({"bcftools", "norm", "--no-version", "-f", dir.file("ref.fa"), dir.file("placed.vcf")});
        // Record by record, in the order both were written.
        std::vector<VcfRecord> sortedOurs = ours[form], sortedPlaced = placed[form];
        std::vector<size_t> order(sortedPlaced.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return placed[form][a].pos < placed[form][b].pos; });
        std::vector<std::string> want;
        for (size_t i : order) want.push_back(ours[form][i].line());
        // bcftools re-sorts what it moved; compare as sets of lines.
        std::vector<std::string> got = sortedBody(norm);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << (form == 0 ? "single" : "workspace");
    }
}

// ---- The incremental aligner ----------------------------------------------

// The number of optimal SOFTCLIP paths of query against reference (capped
// at 2) and their score, under the affine scores: a path starts on row 0 or
// column 0 of the matrix (leading query bases clipped) and ends with the
// whole query or the whole reference consumed (trailing query bases
// clipped). Rows are query positions, columns reference positions.
struct PathCount {
    // Only one path or more than one matters to the caller, so 1 stands for a unique optimum and 2
    // for any tie. The cap also keeps the counts from growing out of range.
    int64_t score;
    int count;
};
// A plain dynamic program over three full matrices, one for each kind of last step. Keeping them
// apart makes every path of cells one alignment, so that the counts are exact, and lets the price
// of a gap depend on whether it is opened or extended.
PathCount countOptimalPaths(const std::string& ref, const std::string& query, const AlignScores& s) {
    const int R = int(ref.size()), Q = int(query.size());
    // A quarter of the smallest value marks a cell without a path. Adding penalties to it cannot
    // wrap round, as would happen with the smallest value itself.
    const int64_t kNone = INT64_MIN / 4;
    struct Cell {
        int64_t v = INT64_MIN / 4;
        int n = 0;
    };
    // Merges one way of reaching a cell. A better score replaces the old count, an equal one adds
    // to it and a worse one is ignored: {5, 1} offered (5, 1) becomes {5, 2}, and offered (7, 1)
    // becomes {7, 1}. A count of zero means an unreachable source and is skipped.
    auto add = [](Cell& into, int64_t v, int n) {
        if (n == 0 || v < into.v) return;
        if (v > into.v) {
            into.v = v;
            into.n = 0;
        }
        into.n = std::min(2, into.n + n);
    };
    const size_t W = size_t(R) + 1;
    // M: last step diagonal (or the start on a border), X: insertion, Y: deletion.
    std::vector<Cell> M((size_t(Q) + 1) * W), X(M.size()), Y(M.size());
    auto at = [&](int i, int j) { return size_t(i) * W + size_t(j); };
    for (int i = 0; i <= Q; ++i)
        for (int j = 0; j <= R; ++j) {
            if (i == 0 || j == 0) {
                // Only M gets the start, with score 0. X and Y keep a count of zero on the
                // borders, so no gap can come out of a cell that has none.
                M[at(i, j)] = {0, 1};  // a start: paths leave the borders, never run along them
                continue;
            }
            Cell m, x, y;
            // Row and column 0 stand for nothing consumed yet, so cell (i, j) compares the bases
            // at i - 1 and j - 1.
            const int64_t sub = ref[size_t(j - 1)] == query[size_t(i - 1)] ? s.match : s.mismatch;
            for (const std::vector<Cell>* from : {&M, &X, &Y}) {
                const Cell& c = (*from)[at(i - 1, j - 1)];
                add(m, c.v + sub, c.n);
            }
            // An insertion consumes a query base only, so it comes from the row above in the same
            // column. From M or Y it opens a gap, from X it extends one, which prices an insertion
            // of three bases at one open and two extensions.
            const Cell& mu = M[at(i - 1, j)];
            const Cell& xu = X[at(i - 1, j)];
            const Cell& yu = Y[at(i - 1, j)];
            add(x, mu.v + s.gapOpen, mu.n);
            add(x, yu.v + s.gapOpen, yu.n);
            add(x, xu.v + s.gapExtend, xu.n);
            // The mirror image for a deletion, which consumes a reference base and comes from the
            // column to the left. An insertion directly followed by a deletion is allowed, and
            // each of the two pays its own opening.
            const Cell& ml = M[at(i, j - 1)];
            const Cell& xl = X[at(i, j - 1)];
            const Cell& yl = Y[at(i, j - 1)];
            add(y, ml.v + s.gapOpen, ml.n);
            add(y, xl.v + s.gapOpen, xl.n);
            add(y, yl.v + s.gapExtend, yl.n);
            M[at(i, j)] = m;
            X[at(i, j)] = x;
            Y[at(i, j)] = y;
        }
    Cell best;
    best.v = kNone;
    auto endAt = [&](int i, int j) {
        for (const std::vector<Cell>* from : {&M, &X, &Y}) add(best, (*from)[at(i, j)].v, (*from)[at(i, j)].n);
    };
    // The last row covers the ends with the whole query consumed, the last column those with the
    // whole reference consumed. The second loop stops before Q, because the corner already belongs
    // to the first; visiting it twice would make a unique path that ends there look like a tie.
    for (int j = 1; j <= R; ++j) endAt(Q, j);
    for (int i = 1; i < Q; ++i) endAt(i, R);
    return {best.v, best.n};
}

// The score of a SOFTCLIP cigar placed at `offset`, or nothing when it does
// not fit the texts.
int64_t rescore(const Cigar& cigar, int offset, const std::string& ref, const std::string& query,
                const AlignScores& s) {
    int64_t score = 0;
    // Starts at the offset, so reference bases before it cost nothing. The checked access below
    // throws if a cigar runs past either text, instead of scoring bytes outside it.
    int r = offset, q = 0;
    for (uint32_t e : cigar) {
        const int len = int(Cigar::length(e));
        switch (Cigar::op(e)) {
            case kCigarMatch:
                for (int k = 0; k < len; ++k, ++r, ++q)
                    score += ref.at(size_t(r)) == query.at(size_t(q)) ? s.match : s.mismatch;
                break;
            case kCigarIns:
                // The first base of a gap costs gapOpen and each further one gapExtend, the same
                // prices the path counter uses, so the scores can be compared directly.
                score += s.gapOpen + int64_t(len - 1) * s.gapExtend;
                q += len;
                break;
            case kCigarDel:
                score += s.gapOpen + int64_t(len - 1) * s.gapExtend;
                r += len;
                break;
            case kCigarSoftClip:
                q += len;
                break;
            default:
                ADD_FAILURE() << "operator " << Cigar::op(e);
        }
    }
    // The query has to be used up, clips included, whereas the reference may end early, since
    // reference bases after the alignment are free.
    EXPECT_EQ(q, int(query.size())) << cigar.toString();
    EXPECT_LE(r, int(ref.size())) << cigar.toString();
    return score;
}

// Hands the workspace's arrays to the aligner in the three groups it expects, with each of the
// eleven matrices used once. The arrays belong to the workspace, so it has to outlive this object
// and must not be prepared again in between, which could move the block.
struct IncrementalArrays {
    IncrementalForward forward;
    IncrementalBackward backward;
    IncrementalJoin join;
    explicit IncrementalArrays(const AlignWorkspace& ws)
        : forward{ws.matrix[0], ws.matrix[3], ws.matrix[1], ws.matrix[4]},
          backward{ws.matrix[5], ws.matrix[6], ws.matrix[7], ws.matrix[8], ws.matrix[9]},
          join{ws.matrix[2], ws.matrix[10], ws.vector[0], ws.vector[1], ws.marks} {}
};

// A sorted region: haplotypes with a few events each, some sharing long
// prefixes or suffixes with each other, some novel at one end.
std::vector<std::string> regionHaplotypes(std::mt19937& rng, const std::string& ref, int count) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int R = int(ref.size());
    std::vector<std::string> haps;
    while (int(haps.size()) < count) {
        std::string h;
        switch (pick(0, 5)) {
            case 0:  // a variant of an earlier one: shares one end with it
                // There is nothing to vary yet for the first haplotype, so this case then falls
                // through to a variant of the reference.
                if (!haps.empty()) {
                    const std::string& base = haps[size_t(pick(0, int(haps.size()) - 1))];
                    h = nearReference(rng, base, 0, int(base.size()) - 1, 1);
                    break;
                }
                [[fallthrough]];
            case 1:
            case 2:
            case 3:
                h = nearReference(rng, ref, 0, R - 1, 3);
                break;
            case 4:
                h = nearReference(rng, ref, 0, R - 1, 2) + repeatRichText(rng, size_t(pick(1, 12)));
                break;
            default:
                h = repeatRichText(rng, size_t(pick(1, 12))) + nearReference(rng, ref, 0, R - 1, 2);
                break;
        }
        // An empty result is dropped and the loop draws again, so the region still reaches its
        // count. Equal haplotypes are kept.
        if (!h.empty()) haps.push_back(h);
    }
    std::vector<Haplotype> objs;
    for (const std::string& h : haps) objs.emplace_back(h.c_str(), h.size(), GenomeLoc{});
    std::vector<const Haplotype*> order;
    // The pointers are taken only after objs is complete, because growing the vector would move
    // its elements and leave them dangling.
    for (const Haplotype& o : objs) order.push_back(&o);
    // Sorting puts haplotypes with common beginnings next to each other, which is what the resume
    // values computed from neighbouring texts can make use of.
    std::sort(order.begin(), order.end(), haplotypeSequenceLess);
    std::vector<std::string> sorted;
    // Copies the text with its explicit length, so the returned strings do not depend on the
    // Haplotype objects, which end with this function.
    for (const Haplotype* o : order) sorted.emplace_back(o->bases, o->len);
    return sorted;
}

TEST(AlignIncremental, SortedRegionsMatchTheFullAligner) {
    std::mt19937 rng(3);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int unique = 0, tied = 0, joined = 0, reused = 0, takenOver = 0;
    const void* lastBlock = nullptr;
    for (int region = 0; region < 14; ++region) {
        const std::string ref = repeatRichText(rng, size_t(pick(20, 90)));
        // The first two regions pin the smallest and the largest count of the range, 17 and 128,
        // so that both are always tried; the others are drawn between them.
        const int count = region == 0 ? 17 : region == 1 ? 128 : pick(17, 128);
        const std::vector<std::string> haps = regionHaplotypes(rng, ref, count);
        std::vector<std::string> texts;
        size_t longest = 0;
        for (const std::string& h : haps) {
            texts.push_back(padded(h));
            longest = std::max(longest, h.size());
        }
        // The values are computed on the padded texts in their sorted order. The loop below has to
        // follow the same order on one workspace, since the cells it continues from are those of
        // the earlier haplotypes.
        const std::vector<Resume> resume = resumeValues(texts);
        AlignWorkspace ws;
        // Prepared once for the longest haplotype, so that every shorter one fits and the block
        // stays put for the whole region.
        prepareAlignWorkspace(ws, int32_t(ref.size()), int32_t(longest));
        // The workspaces of earlier regions leave their blocks, scribbled
        // over below, to the later ones: nothing may depend on what a block
        // held before.
        takenOver += ws.block == lastBlock;
        const IncrementalArrays arrays(ws);
        const std::string pref = padded(ref);
        SWPairwiseAlignment aligner(false, SMITHWATERMAN::SOFTCLIP);
        for (size_t k = 0; k < texts.size(); ++k) {
            const std::string& q = texts[k];
            const Resume& r = resume[k];
            // These two counts do not influence the check. They record how many haplotypes came
            // with resume values other than small ones, so that the floors at the end can tell
            // that the shortcuts were really exercised.
            joined += r.e > 2;
            reused += r.b > 10 || r.d > 11;
            Cigar got;
            IncrementalAlignResult inc;
            inc.cigar = &got;
            aligner.alignIncremental(&inc, pref.data(), int32_t(pref.size()), q.data(), int32_t(q.size()),
                                     &DEFAULT_ALIGN_SCORES, arrays.forward, r.b, r.c, r.d, r.e, arrays.backward,
                                     arrays.join);
            Cigar want;
            AlignResult full;
            full.cigar = &want;
            // The full aligner gets the same padded texts and scores but no resume values, so it
            // gives an answer that owes nothing to earlier haplotypes.
            aligner.align(&full, pref.data(), int32_t(pref.size()), q.data(), int32_t(q.size()), &DEFAULT_ALIGN_SCORES,
                          nullptr, 0);
            const PathCount paths = countOptimalPaths(pref, q, DEFAULT_ALIGN_SCORES);
            const std::string where = "region " + std::to_string(region) + " haplotype " + std::to_string(k) +
                                      " b=" + std::to_string(r.b) + " c=" + std::to_string(r.c) +
                                      " d=" + std::to_string(r.d) + " e=" + std::to_string(r.e) + "\n" + ref + "\n" +
                                      haps[k];
            // The path counter has to agree with the full aligner on the best score before its
            // count is used to decide which comparison applies. A disagreement ends the test.
            ASSERT_EQ(paths.score, full.score) << where;
            // Every result is a real alignment of the texts with the score it
            // reports.
            EXPECT_EQ(rescore(got, inc.offset, pref, q, DEFAULT_ALIGN_SCORES), inc.score)
                << where << " " << got.toString();
            // With one optimal path there is only one right answer, so score, cigar and offset all
            // have to match. With a tie the incremental aligner may settle on another path, even
            // one that scores less, but the rescoring above still holds it to a real alignment and
            // never to a better score than the optimum.
            if (paths.count == 1) {
                ++unique;
                EXPECT_EQ(inc.score, full.score) << where;
                EXPECT_EQ(got.toString(), want.toString()) << where;
                EXPECT_EQ(inc.offset, full.offset) << where;
            } else {
                ++tied;
                EXPECT_LE(inc.score, full.score) << where;
            }
        }
        // This has to be the last use of the workspace in the region, since it wipes out the
        // starting values together with the results. The next region finds the pattern if it gets
        // the same block.
        std::memset(ws.block, 0xA5, ws.capacity);
        lastBlock = ws.block;
    }
    // Floors that keep the test from passing on an empty promise: blocks were taken over, unique
    // and tied optima both occurred, and the resume values were put to use.
    EXPECT_GT(takenOver, 5);
    EXPECT_GT(unique, 300);
    EXPECT_GT(tied, 20) << "ties should be part of the sample";
    EXPECT_GT(joined, 600);
    EXPECT_GT(reused, 300);
}

TEST(AlignIncremental, FirstHaplotypeWithoutSuffixEqualsAlign) {
    std::mt19937 rng(9);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 300; ++round) {
        const std::string ref = repeatRichText(rng, size_t(pick(5, 80)));
        std::string hap;
        switch (pick(0, 2)) {
            case 0:
                hap = nearReference(rng, ref, 0, int(ref.size()) - 1, 4);
                break;
            case 1:
                hap = repeatRichText(rng, size_t(pick(1, 60)));
                break;
            default:
                // Random leading bases before a tail of the reference, which makes an alignment
                // that starts in the middle of the reference and leaves a novel beginning.
                hap = repeatRichText(rng, size_t(pick(1, 10))) + ref.substr(size_t(pick(0, int(ref.size()) - 1)));
                break;
        }
        if (hap.empty()) continue;
        const std::string pref = padded(ref), q = padded(hap);
        AlignWorkspace ws;
        prepareAlignWorkspace(ws, int32_t(ref.size()), int32_t(hap.size()));
        const IncrementalArrays arrays(ws);
        SWPairwiseAlignment aligner(false, SMITHWATERMAN::SOFTCLIP);
        Cigar got, want;
        IncrementalAlignResult inc;
        inc.cigar = &got;
        // With nothing taken over the incremental aligner does the full work, so it has to agree
        // with align on score, offset and cigar for every input. Unlike in the sorted regions,
        // ties are no excuse here.
        aligner.alignIncremental(&inc, pref.data(), int32_t(pref.size()), q.data(), int32_t(q.size()),
                                 &DEFAULT_ALIGN_SCORES, arrays.forward, 0, int32_t(q.size()), 1, 0, arrays.backward,
                                 arrays.join);
        AlignResult full;
        full.cigar = &want;
        aligner.align(&full, pref.data(), int32_t(pref.size()), q.data(), int32_t(q.size()), &DEFAULT_ALIGN_SCORES,
                      nullptr, 0);
        EXPECT_EQ(got.toString(), want.toString()) << ref << "\n" << hap;
        EXPECT_EQ(inc.offset, full.offset) << ref << "\n" << hap;
        EXPECT_EQ(inc.score, full.score) << ref << "\n" << hap;
    }
}

TEST(AlignIncremental, OtherStrategiesThrowBeforeTouchingTheWorkspace) {
    const std::string ref = padded("ACGTTGCA"), q = padded("ACGTTTGCA");
    AlignWorkspace ws;
    prepareAlignWorkspace(ws, 8, 9);
    // A pattern in the whole block that a touch would disturb.
    auto* bytes = static_cast<unsigned char*>(ws.block);
    // Steps of 7 modulo 256 run through all byte values before repeating (3, 10, 17 and so on), so
    // neighbouring bytes differ and filling a stretch with one value would show. The starting
    // values are lost, which does not matter because every call has to throw before it reads them.
    for (uint32_t i = 0; i < ws.capacity; ++i) bytes[i] = uint8_t(i * 7 + 3);
    const std::vector<unsigned char> before(bytes, bytes + ws.capacity);
    const IncrementalArrays arrays(ws);
    for (OverhandStrategy s : {CORNER, LASTCOLUMN, OVERHANG_MATCH, LOCAL}) {
        SWPairwiseAlignment aligner(s == LOCAL, s);
        Cigar cigar;
        IncrementalAlignResult inc;
        inc.cigar = &cigar;
        try {
            aligner.alignIncremental(&inc, ref.data(), int32_t(ref.size()), q.data(), int32_t(q.size()),
                                     &DEFAULT_ALIGN_SCORES, arrays.forward, 0, int32_t(q.size()), 1, 0, arrays.backward,
                                     arrays.join);
            ADD_FAILURE() << "no exception for strategy " << int(s);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Should not use overhand_strategy other than SOFTCLIP");
        }
        // A refused call also has to leave the result as if nothing had been aligned: no cigar
        // elements and an offset of -1.
        EXPECT_TRUE(cigar.empty());
        EXPECT_EQ(inc.offset, -1);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), bytes)) << "strategy " << int(s);
    }
}

TEST(AlignIncremental, RefusesResumeValuesOutsideTheQuery) {
    const std::string ref = padded("ACGTTGCA"), q = padded("ACGTTTGCA");
    const int32_t Q = int32_t(q.size());
    AlignWorkspace ws;
    prepareAlignWorkspace(ws, 8, 9);
    const IncrementalArrays arrays(ws);
    struct Case {
        const char* what;
        int32_t b, c, d, e;
    };
    // Each case breaks a single rule: b lies in 0 to Q, d is at least 1, c equals Q - e, and e is
    // not above Q. Q is 29 here. In the last case c is -1, which is exactly Q - e for e = 30, so
    // only the range of e can be the reason for the refusal.
    const Case cases[] = {
        {"b past the query", Q + 1, Q, 1, 0},
        {"negative b", -1, Q, 1, 0},
        {"d of 0", 0, Q, 0, 0},
        {"c not Q - e", 0, Q - 5, 1, 4},
        {"c short of Q without a suffix", 0, Q - 1, 1, 0},
        {"e past the query", 0, -1, 1, Q + 1},
    };
    SWPairwiseAlignment aligner(false, SMITHWATERMAN::SOFTCLIP);
    for (const Case& c : cases) {
        Cigar cigar;
        IncrementalAlignResult inc;
        inc.cigar = &cigar;
        EXPECT_THROW(aligner.alignIncremental(&inc, ref.data(), int32_t(ref.size()), q.data(), Q, &DEFAULT_ALIGN_SCORES,
                                              arrays.forward, c.b, c.c, c.d, c.e, arrays.backward, arrays.join),
                     std::invalid_argument)
            << c.what;
    }
}

TEST(AlignIncremental, AllocatesNothing) {
    std::mt19937 rng(21);
    const std::string ref = repeatRichText(rng, 120);
    const std::vector<std::string> haps = regionHaplotypes(rng, ref, 64);
    std::vector<std::string> texts;
    size_t longest = 0;
    for (const std::string& h : haps) {
        texts.push_back(padded(h));
        longest = std::max(longest, h.size());
    }
    const std::vector<Resume> resume = resumeValues(texts);
    AlignWorkspace ws;
    prepareAlignWorkspace(ws, int32_t(ref.size()), int32_t(longest));
    const IncrementalArrays arrays(ws);
    const std::string pref = padded(ref);
    SWPairwiseAlignment aligner(false, SMITHWATERMAN::SOFTCLIP);
    Cigar cigar;
    // The cigar's storage is reserved before counting begins, so that only allocations made by the
    // aligner itself could show up in the count.
    cigar.reserve(256);
    AllocationCount count;
    for (size_t k = 0; k < texts.size(); ++k) {
        cigar.clear();
        IncrementalAlignResult inc;
        inc.cigar = &cigar;
        aligner.alignIncremental(&inc, pref.data(), int32_t(pref.size()), texts[k].data(), int32_t(texts[k].size()),
                                 &DEFAULT_ALIGN_SCORES, arrays.forward, resume[k].b, resume[k].c, resume[k].d,
                                 resume[k].e, arrays.backward, arrays.join);
    }
    // The second check covers the aligner's own scratch memory: a capacity of zero after the whole
    // region shows that it worked in the workspace alone.
    EXPECT_EQ(count.count(), 0);
    EXPECT_EQ(aligner.scratchCapacity(), 0u);
}

// ---- The workspace --------------------------------------------------------

// Runs `body` on a new thread, whose workspaces find no block that an
// earlier workspace left behind.
template <class F>
void onFreshThread(F body) {
    // Joining at once makes the body run as if it were called directly, but with fresh
    // thread-local state. A fatal assertion inside the body leaves only the body, not the test
    // that started it.
    std::thread(body).join();
}

TEST(PrepareAlignWorkspace, CarvesInOrderAndSetsTheStartingValues) {
    // On a thread of its own: no block left by an earlier workspace.
    onFreshThread([] {
        const int32_t R = 7, H = 5, P = 10;
        // With these lengths W is 28, rows is 26 and cells is 728. The small numbers let the whole
        // layout be worked out by hand.
        const size_t W = size_t(R + 2 * P + 1), rows = size_t(H + 2 * P + 1), cells = W * rows;
        const size_t longer = std::max(W, rows);
        AlignWorkspace ws;
        prepareAlignWorkspace(ws, R, H);
        // Eleven matrices of four-byte cells and one byte of marks make 45 bytes a cell. Three
        // vectors of four-byte entries take 12 * longer, and the two padded texts R + H + 4 * P.
        // That is 336 + 52 + 32760 = 33148 bytes, and half as much again gives a capacity of
        // 49722.
        const uint64_t need = 12 * longer + R + H + 4 * P + 45 * cells;
        EXPECT_EQ(alignWorkspaceNeed(R, H), need);
        EXPECT_EQ(ws.capacity, uint32_t(need * 3 / 2));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(ws.block) % 8, 0u);

        // Byte offsets of every array from the block's start, in block order.
        const auto* base = static_cast<const char*>(ws.block);
        auto off = [&](const void* p) { return size_t(static_cast<const char*>(p) - base); };
        // A matrix takes 2912 bytes and a vector 112. The first vector lies between the third and
        // the fourth matrix, so all later matrices are shifted by v; matrix[3], for instance,
        // starts at 3 * 2912 + 112 = 8848.
        const size_t m = 4 * cells, v = 4 * longer;
        EXPECT_EQ(off(ws.matrix[0]), 0u);
        EXPECT_EQ(off(ws.matrix[1]), m);
        EXPECT_EQ(off(ws.matrix[2]), 2 * m);
        EXPECT_EQ(off(ws.vector[0]), 3 * m);
        for (int k = 3; k < 11; ++k) EXPECT_EQ(off(ws.matrix[k]), size_t(k) * m + v) << "matrix " << k + 1;
        EXPECT_EQ(off(ws.vector[1]), 11 * m + v);
        EXPECT_EQ(off(ws.vector[2]), 11 * m + 2 * v);
        EXPECT_EQ(off(ws.marks), 11 * m + 3 * v);
        EXPECT_EQ(off(ws.refText), 11 * m + 3 * v + cells);
        EXPECT_EQ(off(ws.hapText), 11 * m + 3 * v + cells + size_t(R + 2 * P));
        // The haplotype text ends exactly at the computed need, so the arrays leave no gap and
        // none of them reaches past what was asked for.
        EXPECT_EQ(off(ws.hapText) + size_t(H + 2 * P), need);

        struct RowValue {
            int matrix;  // 1-based, as numbered in the block
            size_t row;
            int32_t value;
        };
        // Matrix 8 is listed twice because its first two rows start with different values. Every
        // column of the listed rows is checked, not just the first.
        const RowValue rows0[] = {{1, 0, 0},           {2, 0, -1073741824}, {6, 0, 0}, {7, 0, 0},
                                  {8, 0, -1000000000}, {8, 1, 0},           {10, 0, 0}};
        for (const RowValue& rv : rows0)
            for (size_t j = 0; j < W; ++j)
                ASSERT_EQ(ws.matrix[rv.matrix - 1][rv.row * W + j], rv.value)
                    << "matrix " << rv.matrix << " row " << rv.row;
        // Column 0 of matrices 1 and 6 has to be zero in the remaining rows as well; their row 0
        // is covered by the table above.
        for (size_t i = 1; i < rows; ++i) {
            EXPECT_EQ(ws.matrix[0][i * W], 0) << i;
            EXPECT_EQ(ws.matrix[5][i * W], 0) << i;
        }
        EXPECT_TRUE(std::all_of(ws.marks, ws.marks + cells, [](uint8_t b) { return b == 0; }));
    });
}

TEST(PrepareAlignWorkspace, GrowsOnlyWhenTooSmall) {
    // On a thread of its own: no block left by an earlier workspace.
    onFreshThread([] {
        AlignWorkspace ws;
        {
            AllocationCount count;
            prepareAlignWorkspace(ws, 100, 120);
            EXPECT_EQ(count.count(), 1);
        }
        // The first need is 769697 bytes, which grown by half gives a capacity of 1154545. Lengths
        // of 130 and 135 need 1062197 bytes and so still fit, although both are larger than the
        // first pair.
        const uint32_t first = ws.capacity;
        const void* block = ws.block;
        {
            AllocationCount count;
            prepareAlignWorkspace(ws, 90, 110);  // smaller: reused
            prepareAlignWorkspace(ws, 100, 120);
            // Up to 1.5 times the first need without growing.
            prepareAlignWorkspace(ws, 130, 135);
            EXPECT_EQ(count.count(), 0);
        }
        EXPECT_EQ(ws.block, block);
        EXPECT_EQ(ws.capacity, first);
        {
            AllocationCount count;
            // These lengths need 4930497 bytes, far beyond the capacity, so the workspace has to
            // grow. One allocation covers everything, because all the arrays share one block.
            prepareAlignWorkspace(ws, 300, 320);
            EXPECT_EQ(count.count(), 1);
        }
        EXPECT_EQ(ws.capacity, uint32_t(alignWorkspaceNeed(300, 320) * 3 / 2));
    });
}

// A workspace leaves its block to the next one growing on the same thread,
// which takes it without allocating and sets its starting values over
// whatever the block held; a block above 64 MB is freed instead.
TEST(PrepareAlignWorkspace, TakesTheBlockLeftOnItsThread) {
    onFreshThread([] {
        const void* left = nullptr;
        uint32_t capacity = 0;
        {
            AlignWorkspace a;
            prepareAlignWorkspace(a, 300, 320);
            // Fills the block with a pattern unlike any starting value, so the checks on the next
            // workspace fail if it relies on what it finds.
            std::memset(a.block, 0xA5, a.capacity);
            left = a.block;
            capacity = a.capacity;
        }
        const int32_t R = 7, H = 5, P = 10;
        const size_t W = size_t(R + 2 * P + 1), cells = W * size_t(H + 2 * P + 1);
        {
            AllocationCount count;
            AlignWorkspace b;
            prepareAlignWorkspace(b, R, H);
            EXPECT_EQ(count.count(), 0);
            EXPECT_EQ(b.block, left);
            // The capacity travels with the block: the small workspace reports the large size it
            // took over, not the 49722 bytes it would have asked for itself.
            EXPECT_EQ(b.capacity, capacity);
            // Two rows with fixed starting values, and below them all the marks, stand for the
            // rest. Under the leftover pattern none of them would hold the expected values.
            for (size_t j = 0; j < W; ++j) {
                ASSERT_EQ(b.matrix[1][j], -1073741824) << j;
                ASSERT_EQ(b.matrix[7][W + j], 0) << j;
            }
            EXPECT_TRUE(std::all_of(b.marks, b.marks + cells, [](uint8_t v) { return v == 0; }));
        }
        {
            AlignWorkspace big;
            // The need is 46924137 bytes, and grown by half it comes to 70386205, just above the
            // limit of 67108864.
            prepareAlignWorkspace(big, 1000, 1000);
            ASSERT_GT(big.capacity, uint32_t(64) << 20);
        }
        // The big block was freed, not kept in place of the smaller one.
        AllocationCount count;
        AlignWorkspace c;
        prepareAlignWorkspace(c, R, H);
        EXPECT_EQ(count.count(), 0);
        EXPECT_EQ(c.block, left);
    });
}

TEST(PrepareAlignWorkspace, FailuresLeaveAnEmptyWorkspace) {
    struct Case {
        const char* what;
        int32_t R, H;
        bool failAllocation;
    };
    // The four cases fail at different stages. 20000 by 20000 needs about 18 billion bytes. At two
    // billion each, the cell count fits in 64 bits but 45 times it does not. 9000 by 9000 needs
    // 3662156137 bytes, which fits in 32 bits until half is added. The last size is harmless and
    // fails only because the allocation is made to.
    const Case cases[] = {
        {"the need exceeds 32 bits", 20000, 20000, false},
        {"the cells overflow 64-bit arithmetic unless checked", 2000000000, 2000000000, false},
        {"just past 32 bits once grown by half", 9000, 9000, false},
        {"the allocation fails", 100, 100, true},
    };
    for (const Case& c : cases) {
        AlignWorkspace ws;
        // A successful preparation comes first, so that the failure has a filled workspace to
        // clear; on a new one the null checks below would prove nothing.
        prepareAlignWorkspace(ws, 10, 10);
        tFailNext = c.failAllocation;
        EXPECT_THROW(prepareAlignWorkspace(ws, c.R, c.H), std::bad_alloc) << c.what;
        // Takes the flag back in case no allocation used it up, so that it cannot strike an
        // unrelated allocation later on.
        tFailNext = false;
        EXPECT_EQ(ws.block, nullptr) << c.what;
        EXPECT_EQ(ws.capacity, 0u) << c.what;
        EXPECT_EQ(ws.matrix[0], nullptr) << c.what;
        EXPECT_EQ(ws.marks, nullptr) << c.what;
        // An emptied workspace refuses to align and can be prepared again.
        Cigar cigar;
        EXPECT_THROW(alignHaplotypeToRefInWorkspace("ACGT", 4, "ACGT", 4, 0, 24, 1, 0, 4, cigar, ws),
                     std::invalid_argument)
            << c.what;
        prepareAlignWorkspace(ws, 4, 4);
        EXPECT_TRUE(alignHaplotypeToRefInWorkspace("ACGT", 4, "ACGT", 4, 0, 24, 1, 0, 4, cigar, ws)) << c.what;
        EXPECT_EQ(cigar.toString(), "4M");
    }
    AlignWorkspace ws;
    // A negative length is an invalid argument and not a lack of memory, so it raises a different
    // exception from the cases above.
    EXPECT_THROW(prepareAlignWorkspace(ws, -1, 4), std::invalid_argument);
}

// A region of haplotypes through the workspace form: allocations only for
// cigar storage (small), none for the alignment itself.
TEST(AlignHaplotypeToRefInWorkspace, AllocatesOnlyCigarStorage) {
    std::mt19937 rng(17);
    const std::string ref = repeatRichText(rng, 300);
    const std::vector<std::string> haps = regionHaplotypes(rng, ref, 64);
    std::vector<std::string> texts;
    int32_t longest = 0;
    for (const std::string& h : haps) {
        texts.push_back(padded(h));
        longest = std::max(longest, int32_t(h.size()));
    }
    const std::vector<Resume> resume = resumeValues(texts);
    AlignWorkspace ws;
    prepareAlignWorkspace(ws, int32_t(ref.size()), longest);
    Cigar cigar;
    AllocationCount count;
    int accepted = 0;
    for (size_t k = 0; k < haps.size(); ++k) {
        // The last length passed is the region's longest haplotype, the one the workspace was
        // prepared with, and not the length of the current one.
        accepted +=
            alignHaplotypeToRefInWorkspace(ref.data(), int32_t(ref.size()), haps[k].data(), int32_t(haps[k].size()),
                                           resume[k].b, resume[k].c, resume[k].d, resume[k].e, longest, cigar, ws);
    }
    EXPECT_GT(accepted, 20);
    // A bound on the largest single allocation rather than on their number: 256 bytes hold 64
    // cigar elements of four bytes, whereas any matrix for a reference of 300 bases would be far
    // larger.
    EXPECT_LE(count.largest(), 256u) << "only cigars are allocated per haplotype";
}

// One SNP or one indel: the two entry points accept the same cigars.
TEST(AlignHaplotypeToRefInWorkspace, SingleVariantsAgreeWithTheSingleForm) {
    std::mt19937 rng(23);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int compared = 0;
    for (int region = 0; region < 12; ++region) {
        const std::string ref = repeatRichText(rng, size_t(pick(40, 200)));
        const int R = int(ref.size());
        std::vector<std::string> haps;
        for (int k = pick(17, 60); k > 0; --k) {
            // Events are at most six bases long, so at + len is at most R - 1 and even a deletion
            // at the last possible site stays inside the reference.
            const int at = pick(0, R - 7);
            haps.push_back(applyEvent(rng, ref, at, EventKind(pick(0, 2)), pick(1, 6)));
        }
        std::vector<Haplotype> objs;
        for (const std::string& h : haps) objs.emplace_back(h.c_str(), h.size(), GenomeLoc{});
        std::vector<const Haplotype*> order;
        for (const Haplotype& o : objs) order.push_back(&o);
        std::sort(order.begin(), order.end(), haplotypeSequenceLess);
        std::vector<std::string> sorted, texts;
        int32_t longest = 0;
        for (const Haplotype* o : order) {
            sorted.emplace_back(o->bases, o->len);
            texts.push_back(padded(sorted.back()));
            longest = std::max(longest, int32_t(o->len));
        }
        const std::vector<Resume> resume = resumeValues(texts);
        AlignWorkspace ws;
        prepareAlignWorkspace(ws, R, longest);
        for (size_t k = 0; k < sorted.size(); ++k) {
            const std::string& h = sorted[k];
            Cigar inWorkspace, single;
            const bool a =
                alignHaplotypeToRefInWorkspace(ref.data(), R, h.data(), int32_t(h.size()), resume[k].b, resume[k].c,
                                               resume[k].d, resume[k].e, longest, inWorkspace, ws);
            const bool b = alignHaplotypeToRef(ref.data(), R, h.data(), int32_t(h.size()), single);
            // Both forms have to come to the same decision, including on events near the ends that
            // may be refused. The cigars are compared only when both accept.
            EXPECT_EQ(a, b) << ref << "\n" << h;
            if (a && b) {
                EXPECT_EQ(inWorkspace.toString(), single.toString()) << ref << "\n" << h;
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 300);
}

TEST(PartitionAlignBuffer, CarvesAlignedConsecutiveArrays) {
    alignas(16) unsigned char buffer[64];
    void* out[3];
    // Each array starts at the next multiple of 8 after the previous one ends: 5 rounds up to 8,
    // and 8 + 12 = 20 rounds up to 24. The result counts up to the end of the last array, 24 + 3 =
    // 27, without rounding.
    const size_t used = partitionAlignBuffer(buffer, {5, 12, 3}, 8, out);
    EXPECT_EQ(out[0], buffer);
    EXPECT_EQ(out[1], buffer + 8);
    EXPECT_EQ(out[2], buffer + 24);
    EXPECT_EQ(used, 27u);
}

}  // namespace

}  // namespace HaplotypeAlign_test
