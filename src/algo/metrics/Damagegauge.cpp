/*
 * Counts, per library, how read bases agree or disagree with the reference for each of the 12
 * substitutions in each flanking context, and turns the counts into error rates and Q scores in
 * six tables. The constructor maps read groups to libraries, and open() creates the files. Engines
 * fill their own counts window by window in step(), stop() completes them, and accumulate() adds
 * them to the libraries. close() then runs finishLibrary() before tables() and writes the text.
 * One record order ties these steps together: reference base, alternative, left flank, right
 * flank, each in A, C, G, T order.
 */
#include "algo/metrics/Damagegauge.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "base/ErrorMessage.h"
#include "base/ProfileTimer.h"
#include "base/RunFiles.h"
#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"

namespace {

// Unmapped and secondary reads are never served; supplementary ones are.
constexpr int kReadMask = 0x104;
// Memory grows sixteenfold with each step: a library has 12 * 4^(2k) records, 192 at size 1 and
// 12,582,912 at size 5, and each engine holds its own set. At 5 the indices still fit int32_t.
constexpr int32_t kMaxContextSize = 5;
// Keeps the logarithm finite when no excess is seen; this rate gives a Q score of 100.
constexpr double kRateFloor = 1e-10;
// The order gives the codes A 0, C 1, G 2, T 3, so 3 - code is the complement. step() relies on
// that, and the tables on the alphabetical order.
const char kBases[] = "ACGT";

const char kDamagegaugeUsage[] =
    "Usage for %s:\n  olvex -i input.bam -r reference.fa [olvex_options] \\\n"
    "         --algo %s [algo_options] output_prefix\n\n";

// Columns follow the order of the append calls in tables(). The detail and OxoG headers have no
// tab before the line feed, although their data rows do.
const char kPreDetailHeader[] =
    "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tPRO_REF_BASES\tPRO_ALT_BASES\tCON_REF_BASES\tCON_ALT_"
    "BASES\tERROR_RATE\tQSCORE\n";
const char kBaitDetailHeader[] =
    "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tFWD_CXT_REF_BASES\tFWD_CXT_ALT_BASES\tREV_CXT_REF_"
    "BASES\tREV_CXT_ALT_BASES\tFWD_ERROR_RATE\tREV_ERROR_RATE\tERROR_RATE\tQSCORE\n";
const char kDamageSummaryHeader[] =
    "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tTOTAL_QSCORE\tWORST_CXT\tWORST_CXT_QSCORE\tWORST_PRE_CXT\tWORST_"
    "PRE_CXT_QSCORE\tWORST_POST_CXT\tWORST_POST_CXT_QSCORE\tARTIFACT_NAME\t\n";
const char kErrorSummaryHeader[] = "REF_BASE\tALT_BASE\tSUBSTITUTION\tREF_COUNT\tALT_COUNT\tSUBSTITUTION_RATE\t\n";
const char kOxogHeader[] =
    "SAMPLE_ALIAS\tLIBRARY\tCONTEXT\tTOTAL_SITES\tTOTAL_BASES\tREF_NONOXO_BASES\tREF_OXO_BASES\tREF_TOTAL_"
    "BASES\tALT_NONOXO_BASES\tALT_OXO_BASES\tOXIDATION_ERROR_RATE\tOXIDATION_Q\tC_REF_REF_BASES\tG_REF_REF_"
    "BASES\tC_REF_ALT_BASES\tG_REF_ALT_BASES\tC_REF_OXO_ERROR_RATE\tC_REF_OXO_Q\tG_REF_OXO_ERROR_RATE\tG_REF_"
    "OXO_Q\n";

// -10 log10(rate), rounded half away from zero (a rate of 1 gives -0).
double qscore(double rate) { return std::round(-10 * std::log10(rate)); }

// A rate to the micro-unit, rounded in single precision, six decimals.
void appendRate(std::string& out, double rate) {
    // A rate is at most 1, so the scaled value is at most 1,000,000, which a float holds exactly
    // once rounded. 0.0123456 becomes 12346 and prints as 0.012346; the floor rate prints as
    // 0.000000.
    const float scaled = std::round(static_cast<float>(rate * 1000000));
    char buf[48];
    snprintf(buf, sizeof buf, "%.6f\t", static_cast<double>(scaled) / 1000000);
    out += buf;
}

// A detail or OxoG Q score: a whole number (-0 prints as 0).
void appendQ(std::string& out, double q) {
    out += std::to_string(static_cast<int32_t>(q));
    out += '\t';
}

// A summary Q score: six significant digits, -0 kept.
void appendSummaryQ(std::string& out, double q) {
    char buf[48];
    snprintf(buf, sizeof buf, "%g\t", q);
    out += buf;
}

void appendCount(std::string& out, int64_t n) {
    out += std::to_string(n);
    out += '\t';
}

void appendText(std::string& out, const std::string& text) {
    out += text;
    out += '\t';
}

// Data lines end with a tab; the line feed follows it.
void endLine(std::string& out) { out += '\n'; }

// Maps a G-centred context to the same site read from the other strand: AGT gives ACT. Other
// letters keep their value and merely change place.
std::string reverseComplement(const std::string& s) {
    std::string out(s.rbegin(), s.rend());
    for (char& c : out) {
        switch (c) {
            case 'A':
                c = 'T';
                break;
            case 'C':
                c = 'G';
                break;
            case 'G':
                c = 'C';
                break;
            case 'T':
                c = 'A';
                break;
            default:
                break;
        }
    }
    return out;
}

// The 4^k texts of k letters from A, C, G, T in lexicographic order.
std::vector<std::string> kmerList(int32_t k) {
    // Starting from one empty text makes k = 0 yield a list of one, so a context without flanks
    // still has one record. A text's position is its base-4 value: CA is 1 * 4 + 0 = 4, the number
    // step() computes.
    std::vector<std::string> list(1, "");
    for (int32_t i = 0; i < k; ++i) {
        std::vector<std::string> next;
        next.reserve(list.size() * 4);
        for (const std::string& s : list)
            for (int b = 0; b < 4; ++b) next.push_back(s + kBases[b]);
        list.swap(next);
    }
    return list;
}

// The code of the alternative base `alt` among the three bases other than
// `ref`, in code order.
inline int altIndex(int ref, int alt) { return alt - (alt > ref); }
// The inverse of altIndex. For G (2) the alternatives A, C, T sit at 0, 1, 2, so T has index 2 and
// altBase(2, 2) is 3 again.
inline int altBase(int ref, int a) { return a + (a >= ref); }

// Writes `text` to `file`; std::runtime_error with the close-failure text
// naming `prefix` when any byte is lost.
void writeTable(const std::string& algoName, const std::string& prefix, FILE* file, const std::string& text) {
    if (!file) return;
    // Cleared so that an error left by an earlier call is not reported as this one's.
    errno = 0;
    const size_t n = fwrite(text.data(), 1, text.size(), file);
    // The flush pushes buffered bytes out here, so a full disk is noticed while the table can
    // still be blamed for it.
    if (n == text.size() && fflush(file) == 0 && !ferror(file)) return;
    // A short write need not set errno, and EIO then stands in so that the message has a reason.
    const int err = errno ? errno : EIO;
    throw std::runtime_error(
        errorMessage("%s: Failed to close file %s: %s\n", algoName.c_str(), prefix.c_str(), strerror(err)));
}

}  // namespace

// ---- rates and tables ----

void Damagegauge::ContextStats::computeRates() {
    // Reads nothing but the counts, so the same method serves a single context, a group sharing
    // one flank and the total of a substitution.
    const Counts& n = counts;
    const int64_t total = n.proRef + n.proAlt + n.conRef + n.conAlt;
    // The excess of alternatives on the pro side over the con side, as a share of the bases
    // counted. With proAlt 30, conAlt 10 and 1960 reference bases this is 20 / 2000 = 0.01, Q 20.
    // A con side that is as large or larger falls to the floor.
    preRate = total > 0 ? std::max(static_cast<double>(n.proAlt - n.conAlt) / static_cast<double>(total), kRateFloor)
                        : kRateFloor;
    preQ = qscore(preRate);
    const int64_t fwd = n.fwdAlt + n.fwdRef, rev = n.revAlt + n.revRef;
    fwdRate = fwd > 0 ? std::max(static_cast<double>(n.fwdAlt) / static_cast<double>(fwd), floor) : floor;
    revRate = rev > 0 ? std::max(static_cast<double>(n.revAlt) / static_cast<double>(rev), floor) : floor;
    // Just a forward excess counts: rates of 0.03 and 0.01 give 0.02, Q 17, while a higher reverse
    // rate gives the floor.
    baitRate = std::max(fwdRate - revRate, floor);
    baitQ = qscore(baitRate);
}

const char* Damagegauge::artifactName(char ref, char alt, const std::string& kind) {
    // Any kind other than this exact text is named as bait bias.
    const bool pre = kind == "pre_adapt";
    if (ref == 'G' && alt == 'T') return pre ? "OxoG" : "Gref";
    if (ref == 'C' && alt == 'T') return pre ? "Deamination" : "NA";
    if (ref == 'C' && alt == 'A') return pre ? "NA" : "Cref";
    return "NA";
}

// Belongs after the last accumulate() and before tables(), which reads the labels, rates and rows
// made here. Its results go into `library`; the algo itself is left unchanged.
void Damagegauge::finishLibrary(LibraryStats& library) const {
    const int32_t k = library.contextSize;
    const std::vector<std::string> kmers = kmerList(k);
    // With one flanking base there are 4 k-mers and 16 flank pairs, so a substitution's block
    // spans 16 records.
    const size_t kmerCount = kmers.size(), flanks = kmerCount * kmerCount;

    // labels[i] must describe records[i], hence the same nesting as the index. With k = 1, C>A in
    // context CCG is (1 * 3 + 0) * 16 + 1 * 4 + 2 = 54. The text does not name the alternative, so
    // a context appears three times.
    library.labels.clear();
    library.labels.reserve(12 * flanks);
    for (int r = 0; r < 4; ++r)
        for (int a = 0; a < 3; ++a)
            for (const std::string& left : kmers)
                for (const std::string& right : kmers) library.labels.push_back(left + kBases[r] + right);

    // The searches for the worst context compare these scores, so they have to exist first.
    for (ContextStats& s : library.records) s.computeRates();

    library.summaries.clear();
    library.errorSummaries.clear();
    std::vector<ContextStats> pre(kmerCount), post(kmerCount);
    for (int r = 0; r < 4; ++r) {
        for (int a = 0; a < 3; ++a) {
            const size_t block = (static_cast<size_t>(r) * 3 + a) * flanks;
            ContextStats total;
            // The groups are reused from one substitution to the next and would otherwise carry
            // over its counts.
            for (ContextStats& g : pre) g = ContextStats();
            for (ContextStats& g : post) g = ContextStats();
            // Both searches begin at the block's first context and replace it on a strictly lower
            // Q, so a tie goes to the first in lexicographic order.
            size_t worstPre = block, worstBait = block;
            for (size_t c = 0; c < flanks; ++c) {
                const ContextStats& s = library.records[block + c];
                total.counts.add(s.counts);
                // Dividing the offset by the k-mer count gives the left flank and the remainder
                // the right: with 4 k-mers, offset 6 is left 1 (C) and right 2 (G).
                pre[c / kmerCount].counts.add(s.counts);
                post[c % kmerCount].counts.add(s.counts);
                if (s.preQ < library.records[worstPre].preQ) worstPre = block + c;
                if (s.baitQ < library.records[worstBait].baitQ) worstBait = block + c;
            }
            // The total's rates come from the summed counts, so a context weighs by its coverage
            // and is not averaged as an equal.
            total.computeRates();
            size_t preOfPre = 0, postOfPre = 0, preOfBait = 0, postOfBait = 0;
            for (size_t g = 0; g < kmerCount; ++g) {
                pre[g].computeRates();
                post[g].computeRates();
                if (pre[g].preQ < pre[preOfPre].preQ) preOfPre = g;
                if (post[g].preQ < post[postOfPre].preQ) postOfPre = g;
                if (pre[g].baitQ < pre[preOfBait].baitQ) preOfBait = g;
                if (post[g].baitQ < post[postOfBait].baitQ) postOfBait = g;
            }
            const char refLetter = kBases[r], altLetter = kBases[altBase(r, a)];
            // Stands for the flank that was summed over. With k = 1 a worst left flank C at
            // reference G reads CGN, a worst right flank C reads NGC.
            const std::string ns(static_cast<size_t>(k), 'N');
            SummaryRow row;
            row.refBase = std::string(1, refLetter);
            row.altBase = std::string(1, altLetter);
            auto half = [&](SummaryHalf& h, double totalQ, size_t worst, double worstQ, size_t preGroup, double preQ,
                            size_t postGroup, double postQ, const char* kind) {
                h.totalQ = totalQ;
                h.worstCxt = library.labels[worst];
                h.worstCxtQ = worstQ;
                h.worstPreCxt = kmers[preGroup] + refLetter + ns;
                h.worstPreCxtQ = preQ;
                h.worstPostCxt = ns + refLetter + kmers[postGroup];
                h.worstPostCxtQ = postQ;
                h.artifactName = artifactName(refLetter, altLetter, kind);
            };
            half(row.preAdapter, total.preQ, worstPre, library.records[worstPre].preQ, preOfPre, pre[preOfPre].preQ,
                 postOfPre, post[postOfPre].preQ, "pre_adapt");
            half(row.baitBias, total.baitQ, worstBait, library.records[worstBait].baitQ, preOfBait,
                 pre[preOfBait].baitQ, postOfBait, post[postOfBait].baitQ, "bait_bias");
            library.summaries.push_back(std::move(row));

            ErrorSummaryRow error;
            error.refBase = std::string(1, refLetter);
            error.altBase = std::string(1, altLetter);
            // Pro and con together are the bases seen in this orientation. tables() later adds the
            // complementary substitution to this row.
            error.refCount = total.counts.proRef + total.counts.conRef;
            error.altCount = total.counts.proAlt + total.counts.conAlt;
            library.errorSummaries.push_back(std::move(error));
        }
    }

    // OxoG rows: one per C-centred context, entered in lexicographic order.
    library.oxogOrder.clear();
    for (const std::string& left : kmers)
        for (const std::string& right : kmers) {
            std::string key = left + 'C' + right;
            library.oxog[key] = OxogRow();
            // The separate key list fixes the output order, so tables() does not depend on how the
            // map iterates.
            library.oxogOrder.push_back(std::move(key));
        }
    // With 16 flank pairs G>T starts at (2 * 3 + 2) * 16 = 128 and C>A at (1 * 3 + 0) * 16 = 48.
    const size_t gtBlock = (2 * 3 + altIndex(2, 3)) * flanks, caBlock = (1 * 3 + altIndex(1, 0)) * flanks;
    for (size_t c = 0; c < flanks; ++c) {
        const ContextStats& gt = library.records[gtBlock + c];
        // A G-centred context is filed under its C-centred reverse complement, TGA under TCA. The
        // mapping is one to one, so no row is filled twice by this half of the loop.
        OxogRow& g = library.oxog[reverseComplement(library.labels[gtBlock + c])];
        const Counts& n = gt.counts;
        g.totalBases = n.proRef + n.proAlt + n.conRef + n.conAlt;
        g.refTotalBases = n.conRef + n.proRef;
        g.refNonOxoBases = n.conRef;
        g.refOxoBases = n.proRef;
        g.altNonOxoBases = n.conAlt;
        g.altOxoBases = n.proAlt;
        // The same G>T record feeds two pairs of columns: its pre-adapter figures become the
        // oxidation rate, its bait figures the rate for reference G.
        g.oxidationErrorRate = gt.preRate;
        g.oxidationQ = gt.preQ;
        g.gRefOxoErrorRate = gt.baitRate;
        g.gRefOxoQ = gt.baitQ;

        const ContextStats& ca = library.records[caBlock + c];
        // C>A contexts are already C-centred, so the label is the key. Forward counts go to the C
        // reference columns and reverse counts to the G ones.
        OxogRow& o = library.oxog[library.labels[caBlock + c]];
        o.cRefRefBases = ca.counts.fwdRef;
        o.gRefRefBases = ca.counts.revRef;
        o.cRefAltBases = ca.counts.fwdAlt;
        o.gRefAltBases = ca.counts.revAlt;
        o.cRefOxoErrorRate = ca.baitRate;
        o.cRefOxoQ = ca.baitQ;
    }
}

// Entry i of the result is written to streams[i], so the order here must match that of the output
// paths. A second call without finishLibrary() in between would give other totals, because the
// error rows are folded in place.
std::array<std::string, 6> Damagegauge::tables() {
    std::array<std::string, 6> out;
    std::string &preDetail = out[0], &preSummary = out[1], &baitDetail = out[2], &baitSummary = out[3],
                &errors = out[4], &oxog = out[5];
    preDetail = kPreDetailHeader;
    baitDetail = kBaitDetailHeader;
    preSummary = kDamageSummaryHeader;
    baitSummary = kDamageSummaryHeader;
    errors = kErrorSummaryHeader;
    oxog = kOxogHeader;
    for (size_t i = 0; i < libraries.size(); ++i) {
        LibraryStats& library = libraries[i];
        const std::string& libraryName = libraryNames[i];
        const size_t flanks = library.records.size() / 12;
        for (size_t j = 0; j < library.records.size(); ++j) {
            const ContextStats& s = library.records[j];
            // Undoes the index: with 16 flank pairs record 130 is in block 8, so r = 2 and a = 2,
            // which is G>T.
            const size_t block = j / flanks;
            const int r = static_cast<int>(block / 3), a = static_cast<int>(block % 3);
            // The leading columns are the same in both detail tables and are built once per
            // record.
            std::string head = sampleAlias;
            head += '\t';
            appendText(head, libraryName);
            head += kBases[r];
            head += '\t';
            head += kBases[altBase(r, a)];
            head += '\t';
            appendText(head, library.labels[j]);

            preDetail += head;
            appendCount(preDetail, s.counts.proRef);
            appendCount(preDetail, s.counts.proAlt);
            appendCount(preDetail, s.counts.conRef);
            appendCount(preDetail, s.counts.conAlt);
            appendRate(preDetail, s.preRate);
            appendQ(preDetail, s.preQ);
            endLine(preDetail);

            baitDetail += head;
            appendCount(baitDetail, s.counts.fwdRef);
            appendCount(baitDetail, s.counts.fwdAlt);
            appendCount(baitDetail, s.counts.revRef);
            appendCount(baitDetail, s.counts.revAlt);
            appendRate(baitDetail, s.fwdRate);
            appendRate(baitDetail, s.revRate);
            appendRate(baitDetail, s.baitRate);
            appendQ(baitDetail, s.baitQ);
            endLine(baitDetail);
        }
        for (const SummaryRow& row : library.summaries) {
            for (auto [text, half] :
                 {std::pair{&preSummary, &row.preAdapter}, std::pair{&baitSummary, &row.baitBias}}) {
                appendText(*text, sampleAlias);
                appendText(*text, libraryName);
                appendText(*text, row.refBase);
                appendText(*text, row.altBase);
                appendSummaryQ(*text, half->totalQ);
                appendText(*text, half->worstCxt);
                appendSummaryQ(*text, half->worstCxtQ);
                appendText(*text, half->worstPreCxt);
                appendSummaryQ(*text, half->worstPreCxtQ);
                appendText(*text, half->worstPostCxt);
                appendSummaryQ(*text, half->worstPostCxtQ);
                appendText(*text, half->artifactName);
                endLine(*text);
            }
        }
        // Each substitution with its complement (row 11 - i): A>C with T>G,
        // and so on; the second half is not written.
        std::vector<ErrorSummaryRow>& rows = library.errorSummaries;
        // The complement of (r, a) is (3 - r, 2 - a), and its row 3 * (3 - r) + 2 - a equals 11 -
        // (3 * r + a). Row 1, A>G, thus pairs with row 10, T>C. The size test keeps rows[11 - j]
        // in range.
        for (size_t j = 0; j < 6 && rows.size() == 12; ++j) {
            ErrorSummaryRow& row = rows[j];
            row.altCount += rows[11 - j].altCount;
            row.refCount += rows[11 - j].refCount;
            row.substitution = row.refBase + ">" + row.altBase;
            // 10 alternatives against 990 reference bases give 0.01. Without bases the rate keeps
            // its initial value.
            if (row.altCount + row.refCount != 0)
                row.substitutionRate =
                    static_cast<double>(row.altCount) / static_cast<double>(row.altCount + row.refCount);
            appendText(errors, row.refBase);
            appendText(errors, row.altBase);
            appendText(errors, row.substitution);
            appendCount(errors, row.refCount);
            appendCount(errors, row.altCount);
            appendRate(errors, row.substitutionRate);
            endLine(errors);
        }
        for (const std::string& key : library.oxogOrder) {
            const OxogRow& row = library.oxog.at(key);
            appendText(oxog, sampleAlias);
            appendText(oxog, libraryName);
            appendText(oxog, key);
            appendCount(oxog, row.totalSites);
            appendCount(oxog, row.totalBases);
            appendCount(oxog, row.refNonOxoBases);
            appendCount(oxog, row.refOxoBases);
            appendCount(oxog, row.refTotalBases);
            appendCount(oxog, row.altNonOxoBases);
            appendCount(oxog, row.altOxoBases);
            appendRate(oxog, row.oxidationErrorRate);
            appendQ(oxog, row.oxidationQ);
            appendCount(oxog, row.cRefRefBases);
            appendCount(oxog, row.gRefRefBases);
            appendCount(oxog, row.cRefAltBases);
            appendCount(oxog, row.gRefAltBases);
            appendRate(oxog, row.cRefOxoErrorRate);
            appendQ(oxog, row.cRefOxoQ);
            appendRate(oxog, row.gRefOxoErrorRate);
            appendQ(oxog, row.gRefOxoQ);
            endLine(oxog);
        }
    }
    return out;
}

// ---- the algo ----

Damagegauge::Damagegauge(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    modeMask = modeBit(TRAVERSAL_MODE);
    param = std::make_unique<Param>();
    Param& p = *param;
    AlgoOptions options;
    options
        .custom("dbsnp", 1, "Exclude regions around known polymorphisms",
                [this, &p](const char* arg) {
                    // The contig check comes first, so a cache is opened just for a file that fits
                    // the reference. Without this option `dbsnp` stays null and no position is
                    // masked.
                    if (!checkVcfContigs(this->ctx->reference, arg, false))
                        throw std::invalid_argument(name + ": Contigs in vcf " + arg +
                                                    " are not compatible with reference");
                    p.dbsnp = arg;
                    dbsnp = std::make_unique<VCFCache>(arg);
                })
        .readsFile();
    int32Option(options, "min_base_qual", "Minimum base quality score for a base to be included\n(default: 20)",
                p.minBaseQual, NumberKind::baseQuality());
    int32Option(options, "min_map_qual", "Minimum mapping quality to include a read\n(default: 30)", p.minMapQual,
                NumberKind::mappingQuality());
    int32Option(options, "min_insert_size", "Minimum insert size to include a read (default: 60)", p.minInsertSize,
                NumberKind::length());
    int32Option(options, "max_insert_size", "Maximum insert size to include a read (default: 600)", p.maxInsertSize,
                NumberKind::length())
        // A maximum of 0 is none.
        .notAbove("min_insert_size", p.minInsertSize, "max_insert_size", p.maxInsertSize, 0);
    booleanOption(options, *this, "include_unpaired", p.includeUnpaired, "Include unpaired reads (default: false)");
    booleanOption(options, *this, "include_duplicates", p.includeDuplicates,
                  "Include duplicate reads (default: false)");
    booleanOption(options, *this, "include_non_pf_reads", p.includeNonPfReads, "Include non-PF reads (default: false)");
    booleanOption(options, *this, "tandem_reads", p.tandemReads,
                  "If mate pairs are being sequenced from the same strand\n(default: false)");
    int32Option(options, "context_size", "Number of context bases to include on each side\n(default: 1)", p.contextSize,
                NumberKind::own("a context size in bases", 0, kMaxContextSize))
        .unknownOptionText(": invalid option ", true)
        .usage(kDamagegaugeUsage);
    // After a false return param is null, which is how close() knows to do nothing and an engine
    // to use kHelpParam instead.
    if (!options.parse(*this, argc, argv)) {
        param.reset();
        dbsnp.reset();
        return;
    }
    const std::string commandLine = metricsCommandLine(*this, argc, argv);
    checkInputs(true, true);

    prefix = options.args().front();
    outputPaths.clear();
    for (const char* suffix : kSuffixes) outputPaths.push_back(prefix + suffix);
    // The six paths are tried before any read is processed, so an unwritable place ends the run at
    // once.
    for (const std::string& path : outputPaths)
        if (int err = outputCreatable(path))
            throw std::invalid_argument("cannot open file " + prefix + ", " + strerror(err));
    firstLine = commandLine;

    // Libraries in header order (LB, "UnknownLibrary" without), the sample
    // alias from the samples in header order (SM, "UnknownSample" without).
    const BamInputSet* inputs = ctx->cache ? ctx->cache->getInputSet() : nullptr;
    // Without an input set there are no libraries; the engines' counts are then empty and step()
    // returns at once.
    if (inputs) {
        // -1 marks an index that no read group claims, and step() skips reads that lead to it.
        readGroupLibrary.assign(inputs->readGroups.size(), -1);
        for (const ReadGroup& g : inputs->readGroups) {
            const std::string library = g.library ? g.library : "UnknownLibrary";
            // The next free number is used for a name not seen before, otherwise the stored one is
            // returned: groups of libraries A, B, A get 0, 1, 0. Lanes of one library are thus
            // counted together.
            auto [it, inserted] = libraryMap.try_emplace(library, static_cast<int32_t>(libraryNames.size()));
            if (inserted) libraryNames.push_back(library);
            if (g.index >= 0 && static_cast<size_t>(g.index) < readGroupLibrary.size())
                readGroupLibrary[static_cast<size_t>(g.index)] = it->second;
        }
        std::vector<std::string> samples;
        for (const ReadGroup& g : inputs->readGroups) {
            const std::string sample = g.sample ? g.sample : "UnknownSample";
            // Repeated samples are dropped and the rest joined by commas, so groups of S1, S2, S1
            // give "S1,S2".
            if (std::find(samples.begin(), samples.end(), sample) != samples.end()) continue;
            if (!samples.empty()) sampleAlias += ',';
            sampleAlias += sample;
            samples.push_back(sample);
        }
    }
    LibraryStats empty;
    empty.contextSize = p.contextSize;
    // 4^(2k) equals 1 << 4k, so a context size of 1 gives 12 << 4 = 192 records.
    empty.records.assign(size_t(12) << (4 * p.contextSize), ContextStats());
    libraries.assign(libraryNames.size(), empty);

    // Everything but upper-case A, C, G and T keeps -1, lower-case letters and N included, and
    // step() leaves out such bases.
    baseCode.fill(-1);
    for (int b = 0; b < 4; ++b) baseCode[static_cast<uint8_t>(kBases[b])] = static_cast<int8_t>(b);
}

void Damagegauge::open() {
    Algo::open();
    int failure = 0;
    for (size_t i = 0; i < streams.size(); ++i) {
        streams[i].reset(fopenCreated(outputPaths[i]));
        // The first failure's reason is kept, since the later attempts may change errno.
        if (!streams[i] && !failure) failure = errno ? errno : EIO;
    }
    if (failure) {
        // None of the six is left behind when one cannot be made.
        for (size_t i = 0; i < streams.size(); ++i)
            if (streams[i]) {
                // Closed before the removal, and done just for streams that were opened, so a path
                // that failed is not touched.
                streams[i].reset();
                removeCreatedFile(outputPaths[i]);
            }
        throw std::invalid_argument("cannot open file " + prefix + ", " + strerror(failure));
    }
    for (MetricsFile& f : streams) {
        // The command line comes first in each file; close() adds the table below it.
        fputs(firstLine.c_str(), f.get());
        fputc('\n', f.get());
    }
}

Damagegauge::~Damagegauge() = default;

Algo::Engine* Damagegauge::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

void Damagegauge::accumulate(const Shard*, Algo::Result* base) {
    // Owned from the start, so the result is freed on each way out, including the std::bad_cast
    // thrown below for a foreign type.
    std::unique_ptr<Algo::Result> owned(base);
    if (!owned) return;
    const auto& result = dynamic_cast<const Result&>(*owned);
    // Library and record indices mean the same in the result as here, because the engine sizes its
    // counts from the owner's libraries and context size. The sums do not depend on the order of
    // the shards.
    for (size_t i = 0; i < libraries.size() && i < result.counts.size(); ++i) {
        std::vector<ContextStats>& records = libraries[i].records;
        const std::vector<Counts>& counts = result.counts[i];
        for (size_t j = 0; j < records.size() && j < counts.size(); ++j) records[j].counts.add(counts[j]);
    }
}

void Damagegauge::close() {
    // Help mode dropped param and opened no streams.
    if (!param) return;
    for (LibraryStats& library : libraries) finishLibrary(library);
    // The whole text is built before the first write, so the rates of all libraries are final by
    // then.
    std::array<std::string, 6> text = tables();
    // Written in the order detail, detail, summary, summary, errors, OxoG;
    // each stream is checked after its table.
    for (size_t i : {0, 2, 1, 3, 4, 5}) writeTable(name, prefix, streams[i].get(), text[i]);
    for (MetricsFile& f : streams) closeMetricsFile(name, prefix, f);
    dbsnp.reset();
}

// ---- the engine ----

namespace {
// What an engine of an algo built in help mode reads.
const Damagegauge::Param kHelpParam;
}  // namespace

// flanks_ is computed from param, so param has to be declared ahead of it in the class: members
// are initialised in declaration order. The shift gives the number of flank pairs, 16 for a
// context size of 1.
Damagegauge::Engine::Engine(AlgoContext* ctx, Damagegauge* algo)
    : Algo::Engine(ctx, algo),
      param(algo->param ? *algo->param : kHelpParam),
      owner(algo),
      flanks_(int32_t(1) << (4 * param.contextSize)) {
    // The engine works through a cache object of its own, since setContig and advance move it to
    // this engine's shard.
    if (algo->dbsnp) dbsnp_ = std::make_unique<VCFCache>(*algo->dbsnp, ctx->reference);
}

Damagegauge::Engine::~Engine() = default;

void Damagegauge::Engine::start() {
    Algo::Engine::start();
    const size_t records = size_t(12) * static_cast<size_t>(flanks_);
    // stop() gives the counts away, so they are rebuilt and zeroed for each shard.
    counts.resize(owner->libraries.size());
    for (std::vector<Counts>& c : counts) c.assign(records, Counts());
    if (dbsnp_) dbsnp_->setContig(ctx->shard.contig);
}

// Works in three stages: index the context of each reference position in the window, mask known
// variants, then look up each read base in those tables. A base is counted in the window that
// holds its reference position.
void Damagegauge::Engine::step(uint32_t from, uint32_t to) {
    static ProfileCounters* const refTimer = ProfileTimer::lookup("fetch_ref");
    static ProfileCounters* const readsTimer = ProfileTimer::lookup("fetch");
    needFrom = to;
    if (to <= from || !ctx->reference || !ctx->shard.contig || counts.empty()) return;
    const uint32_t k = static_cast<uint32_t>(param.contextSize);
    // The first k positions of a contig lack a full left flank and are left out; the limit also
    // keeps the unsigned s - k from wrapping below zero.
    const uint32_t s = std::max(from, k);
    if (s >= to) return;

    int fetched;
    {
        ProfileTimer timer(refTimer);
        // The fetch runs from s - k to to + k, which is to - s positions plus k flanking bases at
        // both ends.
        ref_.resize(to + 2 * k - s);
        fetched = ctx->reference->fetch(ctx->shard.contig, s - k, to + k, ref_.data());
    }
    if (fetched < 0) {
        // A contig the reference lacks has nothing to count; one it has must
        // deliver its bases, or its counts would silently be missing.
        const FastaIndex* index = ctx->reference->fastaIndex();
        if (index && index->entries.count(ctx->shard.contig))
            throw std::runtime_error(std::string("cannot fetch ref in contig ") + ctx->shard.contig);
        return;
    }
    // At least one base must remain between the two flanks.
    if (static_cast<int64_t>(fetched) - 2 * static_cast<int64_t>(k) < 1) return;
    // A fetch cut short at the contig's end moves the window's end in. With k = 1, s = 100 and a
    // contig of 150 bases, 51 bases arrive and e is 149, so the last counted position, 148, still
    // has its right neighbour.
    const uint32_t e = s + static_cast<uint32_t>(fetched) - 2 * k;
    const uint32_t span = e - s;

    // The contexts of every counted position, once per window: each read
    // base is then a table lookup.
    const std::array<int8_t, 256>& code = owner->baseCode;
    const int32_t F = flanks_;
    const int32_t kmerCount = int32_t(1) << (2 * k);
    fwdIndex_.resize(span);
    revIndex_.resize(span);
    refCode_.resize(span);
    for (uint32_t i = 0; i < span; ++i) {
        // Bases of the window i .. i + 2k of ref_; the middle one is i + k.
        int32_t left = 0, right = 0, rcLeft = 0, rcRight = 0;
        bool known = true;
        for (uint32_t j = 0; j < k; ++j) {
            const int b = code[static_cast<uint8_t>(ref_[i + j])];
            const int d = code[static_cast<uint8_t>(ref_[i + k + 1 + j])];
            if (b < 0 || d < 0) {
                known = false;
                break;
            }
            // For k = 2 and left bases A, C this gives 0 * 4 + 1 = 1, while rcLeft collects 3 + (2
            // << 2) = 11, the index of GT, the reverse complement of AC.
            left = left * 4 + b;
            right = right * 4 + d;
            // Reversed and complemented: the last base read comes first.
            rcLeft += (3 - b) << (2 * j);
            rcRight += (3 - d) << (2 * j);
        }
        const int r = code[static_cast<uint8_t>(ref_[i + k])];
        if (!known || r < 0) {
            // -1 is the sole mark of an unusable position. The vectors are reused, so revIndex_
            // and refCode_ may hold values of an earlier window here and must be read after this
            // check.
            fwdIndex_[i] = -1;
            continue;
        }
        refCode_[i] = static_cast<int8_t>(r);
        // Points at the first alternative's block; a mismatch adds its own offset later. With k =
        // 1, ACG gives 1 * 48 + 0 * 4 + 2 = 50.
        fwdIndex_[i] = r * 3 * F + left * kmerCount + right;
        // On the other strand the flanks swap sides as well: ACG becomes CGT, 2 * 48 + 1 * 4 + 3 =
        // 103.
        revIndex_[i] = (3 - r) * 3 * F + rcRight * kmerCount + rcLeft;
    }

    masked_.assign(span, 0);
    if (dbsnp_) {
        events_.clear();
        dbsnp_->advance(from, to);
        dbsnp_->query(from, to, events_);
        for (const VCFCache::Event* ev : events_) {
            // Clipped to the counted range, so p - s stays inside masked_. The whole reference
            // span of a known variant is masked, not just its first base.
            const int64_t a = std::max<int64_t>({ev->start, int64_t(from), int64_t(s)});
            const int64_t b = std::min<int64_t>(ev->end, e);
            for (int64_t p = a; p < b; ++p) masked_[static_cast<size_t>(p - s)] = 1;
        }
    }

    batch_.clear();
    if (ctx->cache) {
        ProfileTimer timer(readsTimer);
        // A read crossing a window border is served in both windows; the cursor below is limited
        // to s and e, so its bases are not counted twice.
        ctx->cache->getReads(s, e, kReadMask, batch_);
    }
    const int32_t minQual = param.minBaseQual;
    for (const Read* read : batch_) {
        const uint16_t flag = read->flag;
        if ((flag & BAM_FQCFAIL) && !param.includeNonPfReads) continue;
        if ((flag & BAM_FDUP) && !param.includeDuplicates) continue;
        if (static_cast<int32_t>(read->mapq) < param.minMapQual) continue;
        // Unpaired reads are kept out by their template length of 0, which is below the default
        // minimum of 60. Including them switches both insert size tests off, for paired reads too.
        if (!param.includeUnpaired) {
            // The template length is negative for the rightmost read of a pair.
            const int64_t insert = std::llabs(static_cast<int64_t>(read->isize));
            if (insert < param.minInsertSize) continue;
            if (param.maxInsertSize != 0 && insert > param.maxInsertSize) continue;
        }
        if (!read->readGroup || read->readGroup->index < 0 ||
            static_cast<size_t>(read->readGroup->index) >= owner->readGroupLibrary.size())
            continue;
        const int32_t library = owner->readGroupLibrary[static_cast<size_t>(read->readGroup->index)];
        if (library < 0 || static_cast<size_t>(library) >= counts.size()) continue;
        const bool reverse = flag & BAM_FREVERSE;
        // Tells whether the read counts as pro or con. Normally the strand of a second read is
        // flipped, so a forward first read and a reverse second read are both pro. In tandem mode
        // the strand alone decides.
        bool weightA;
        if (param.tandemReads)
            weightA = !reverse;
        else if ((flag & (BAM_FPAIRED | BAM_FREAD2)) == (BAM_FPAIRED | BAM_FREAD2))
            weightA = reverse;
        else
            weightA = !reverse;
        // Exactly one of the two is 1, so adding both spares the counting below a branch.
        const int64_t A = weightA, B = !weightA;

        const uint8_t* qual = read->getQual();
        const char* seq = read->getSeq();
        if (read->len <= 0 || !qual || !seq || qual[0] == kNoQualities) continue;
        Counts* records = counts[static_cast<size_t>(library)].data();
        CigarCursor c;
        CigarCursor::init(*read, c, s, e, CIGAR_KIND_MATCH);
        while (CigarCursor::next(*read, c)) {
            // Takes the shorter of the block's reference and read lengths, so neither side is
            // overrun.
            const int32_t n = std::min<int32_t>(static_cast<int32_t>(c.eloc - c.sloc), c.eoff - c.soff);
            for (int32_t j = 0; j < n; ++j) {
                const int32_t q = c.soff + j;
                // Ends the block when its read offsets lie outside the stored sequence.
                if (q < 0 || q >= read->len) break;
                if (qual[q] < minQual) continue;
                // Bases other than A, C, G and T ("N", "=", ambiguity
                // codes) have no record.
                const int x = code[static_cast<uint8_t>(seq[q])];
                if (x < 0) continue;
                // The tables are indexed without a bounds check, which relies on the cursor's
                // blocks lying between s and e.
                const uint32_t i = c.sloc + static_cast<uint32_t>(j) - s;
                if (masked_[i]) continue;
                const int32_t fi = fwdIndex_[i];
                if (fi < 0) continue;
                const int32_t ri = revIndex_[i];
                const int r = refCode_[i];
                if (x == r) {
                    // A base counts twice: here in its own context, and below in the
                    // reverse-complement context with pro and con exchanged and on the reverse
                    // side. Matches go to the first alternative's record, from which stop() copies
                    // them.
                    Counts& f = records[fi];
                    f.proRef += A;
                    f.conRef += B;
                    ++f.fwdRef;
                    Counts& v = records[ri];
                    v.proRef += B;
                    v.conRef += A;
                    ++v.revRef;
                } else {
                    // With k = 1, a T read at the C of ACG goes to 50 + 2 * 16 = 82, C>T in ACG.
                    // Its complement, G>A in CGT, has alternative index 0 and goes to record 103.
                    Counts& f = records[fi + altIndex(r, x) * F];
                    f.proAlt += A;
                    f.conAlt += B;
                    ++f.fwdAlt;
                    Counts& v = records[ri + altIndex(3 - r, 3 - x) * F];
                    v.proAlt += B;
                    v.conAlt += A;
                    ++v.revAlt;
                }
            }
        }
    }
    batch_.clear();
}

Algo::Result* Damagegauge::Engine::stop() {
    // The reference matches of (r, c) count under all three substitutions
    // of r.
    const size_t F = static_cast<size_t>(flanks_);
    for (std::vector<Counts>& records : counts) {
        for (size_t r = 0; r < 4; ++r) {
            const size_t block = r * 3 * F;
            for (size_t c = 0; c < F; ++c) {
                const Counts& src = records[block + c];
                // Assigned, not added, as step() raises no reference counts in these two blocks.
                // Without the copy their rates would be taken over alternatives alone.
                for (size_t a = 1; a < 3; ++a) {
                    Counts& dst = records[block + a * F + c];
                    dst.proRef = src.proRef;
                    dst.conRef = src.conRef;
                    dst.fwdRef = src.fwdRef;
                    dst.revRef = src.revRef;
                }
            }
        }
    }
    auto* result = new Result(std::move(counts));
    // A moved-from vector has no promised content, so it is emptied here; start() sizes it again.
    counts.clear();
    return result;
}

size_t Damagegauge::Result::memoryUsage() const {
    // Uses capacities, not sizes, because reserved space is held too.
    size_t bytes = sizeof(Result) + counts.capacity() * sizeof(std::vector<Counts>);
    for (const std::vector<Counts>& c : counts) bytes += c.capacity() * sizeof(Counts);
    return bytes;
}

namespace {
TemplateAlgoBuilder<Damagegauge> damagegaugeBuilder("Damagegauge", "Metrics");
}  // namespace
