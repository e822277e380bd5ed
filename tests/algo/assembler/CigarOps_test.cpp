// Cigar trimming to a query window, projection of a read's alignment through
// its haplotype onto the reference, and left alignment of indels. Tables of
// cases; a property test of the projection against a walk of its own; and a
// round trip of left-aligned single-indel haplotypes through `bcftools norm`.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/CigarOps.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/IndelVcf.h"
#include "support/TestSupport.h"

namespace CigarOps_test {

using olvex::test::sortedBody;
using olvex::test::VcfRecord;
using olvex::test::vcfText;

namespace {

Cigar parseCigar(const std::string& text) {
    const std::vector<uint32_t> elements = olvex::test::cigarFromText(text);
    return Cigar(elements.begin(), elements.end());
}

struct TrimCase {
    const char* cigar;
    int first, last;
    const char* want;  // null: throws
};

TEST(TrimCigar, Table) {
    const TrimCase cases[] = {
        {"30M", 10, 19, "10M"},
        {"12M3I15M", 10, 19, "2M3I5M"},
        {"10M2D20M", 10, 19, "2D10M"},  // a deletion at the window's start stays
        {"20M4D10M", 10, 19, "10M4D"},  // and one directly after it
        {"2M3D8M", 4, 9, "6M"},         // one before the window goes
        {"5M2D3M1D4M", 0, 4, "5M2D"},   // only the deletion next to the window stays
        {"10M2D2D10M", 5, 14, "5M4D5M"},
        {"5S10M5S", 3, 16, "2S10M2S"},
        {"5=2X3M", 1, 8, "4=2X2M"},
        {"5M3I5M", 6, 7, "2I"},
        {"", 0, 10, ""},
        {"5M1H", 0, 3, "4M"},  // the H starts past the window and ends the walk
        {"5M1H", 0, 10, nullptr},
        {"3M2N3M", 0, 5, nullptr},
        {"3M2P3M", 0, 5, nullptr},
        {"3M1B3M", 0, 5, nullptr},
    };
    for (const TrimCase& c : cases) {
        Cigar cigar = parseCigar(c.cigar);
        if (!c.want) {
            try {
                trimCigar(cigar, c.first, c.last);
                ADD_FAILURE() << c.cigar << " did not throw";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Unsupported cigar operator in trimCigar") << c.cigar;
            }
            EXPECT_EQ(cigar.toString(), c.cigar) << "a failed trim changed the cigar";
            continue;
        }
        trimCigar(cigar, c.first, c.last);
        EXPECT_EQ(cigar.toString(), c.want) << c.cigar << " [" << c.first << ", " << c.last << "]";
    }
}

struct ProjectCase {
    const char* hap;
    const char* read;
    int offset;
    const char* want;
    int start;
};

TEST(ProjectReadCigarToRef, Table) {
    const ProjectCase cases[] = {
        {"5M2I5M", "6M", 3, "2M2I2M", 3},
        {"5M3D5M", "4M", 3, "2M3D2M", 3},
        {"5M3D5M", "4M", 5, "4M", 8},
        {"5M2I5M", "4M", 6, "1I3M", 5},        // starts inside the insertion
        {"2M2I6M", "2M2D2M", 0, "4M", 0},      // the read's deletion falls on the insertion
        {"3M2D3M", "2M1D2M", 1, "2M3D2M", 1},  // both deletions
        {"2S8M", "4M", 0, "2I2M", 0},          // read bases on the haplotype's clip
        {"10M", "2S5M", 1, "2S5M", 1},
        {"10M", "1H4M1H", 0, "4M", 0},  // hard clips dropped
        {"10M", "2D3M", 2, "3M", 4},    // a leading deletion moves the start
        {"3=2X5M", "6=", 1, "6M", 1},   // always M
        {"3M2P3M", "5M", 0, "5M", 0},   // haplotype pads skipped
        {"2D5M", "3M", 1, "3M", 3},
        {"5M", "8M", 2, "8M", 2},  // runs past the haplotype
        {"5M", "3M2D2M", 2, "3M2D2M", 2},
        {"10M", "5M", 10, "5M", 10},  // beyond the haplotype: copied, extrapolated
        {"5M2I5M", "3M1D2M", 15, "3M1D2M", 13},
        {"", "4M", 0, "4M", 0},
    };
    for (const ProjectCase& c : cases) {
        Cigar out;
        int start = projectReadCigarToRef(parseCigar(c.read), parseCigar(c.hap), out, c.offset);
        EXPECT_EQ(out.toString(), c.want) << c.hap << " " << c.read << " @" << c.offset;
        EXPECT_EQ(start, c.start) << c.hap << " " << c.read << " @" << c.offset;
    }
}

// Expanded cigar: one operator letter per element base ("MMMIIDMM").
std::string expand(const std::string& cigarText) {
    std::string ops;
    int n = 0;
    for (char ch : cigarText) {
        if (ch >= '0' && ch <= '9') {
            n = n * 10 + (ch - '0');
        } else {
            ops.append(size_t(n), ch);
            n = 0;
        }
    }
    return ops;
}

// For each query base of an expanded cigar starting at reference position
// `start`: the reference position it is aligned to, or -1 (inserted,
// clipped). Written apart from the code under test on purpose.
std::vector<long> placeQuery(const std::string& ops, long start) {
    std::vector<long> placed;
    long ref = start;
    for (char op : ops) {
        switch (op) {
            case 'M':
            case '=':
            case 'X':
                placed.push_back(ref++);
                break;
            case 'I':
            case 'S':
                placed.push_back(-1);
                break;
            case 'D':
            case 'N':
                ++ref;
                break;
            default:  // H, P
                break;
        }
    }
    return placed;
}

// A random cigar of about `n` bases: M, =, X runs with I and D between them,
// a soft clip at either end now and then, and hard clips outside them when
// `hardClips`.
std::string randomCigar(std::mt19937& rng, int n, bool hardClips) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::string s;
    auto add = [&](int len, char op) { s += std::to_string(len) + op; };
    if (hardClips && pick(0, 5) == 0) add(pick(1, 3), 'H');
    if (pick(0, 3) == 0) add(pick(1, 4), 'S');
    int bases = 0;
    char last = 0;
    while (bases < n) {
        static const char kOps[] = "MMMMM=XID";
        char op = kOps[pick(0, 8)];
        if (op == last || ((op == 'I' || op == 'D') && (last == 'I' || last == 'D'))) continue;
        int len = op == 'I' || op == 'D' ? pick(1, 4) : pick(1, 12);
        add(len, op);
        last = op;
        if (op != 'D') bases += len;
    }
    if (pick(0, 3) == 0) add(pick(1, 4), 'S');
    if (hardClips && pick(0, 5) == 0) add(pick(1, 3), 'H');
    return s;
}

TEST(ProjectReadCigarToRef, TwoStepWalkProperty) {
    std::mt19937 rng(20240617);
    int placedBases = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        const std::string hapText = randomCigar(rng, std::uniform_int_distribution<int>(5, 60)(rng), false);
        const std::string readText = randomCigar(rng, std::uniform_int_distribution<int>(1, 40)(rng), true);
        const Cigar hapCigar = parseCigar(hapText), readCigar = parseCigar(readText);
        const int offset = std::uniform_int_distribution<int>(0, hapCigar.getReadLength() + 3)(rng);

        Cigar projected;
        const int start = projectReadCigarToRef(readCigar, hapCigar, projected, offset);
        const std::string label = hapText + " " + readText + " @" + std::to_string(offset);
        ASSERT_EQ(projected.getReadLength(), readCigar.getReadLength()) << label;

        // Read base -> haplotype base (the haplotype's query positions stand
        // in for reference positions of the read's walk) -> reference.
        const std::vector<long> readOnHap = placeQuery(expand(readText), offset);
        const std::vector<long> hapOnRef = placeQuery(expand(hapText), 0);
        const std::vector<long> readOnRef = placeQuery(expand(projected.toString()), start);
        ASSERT_EQ(readOnRef.size(), readOnHap.size()) << label;
        for (size_t i = 0; i < readOnHap.size(); ++i) {
            const long h = readOnHap[i];
            if (h < 0 || h >= long(hapOnRef.size()) || hapOnRef[size_t(h)] < 0) continue;
            ++placedBases;
            EXPECT_EQ(readOnRef[i], hapOnRef[size_t(h)]) << label << " read base " << i;
        }
        if (HasFailure()) break;
    }
    EXPECT_GT(placedBases, 20000);
}

struct LeftAlignCase {
    const char* label;
    const char* ref;
    const char* read;
    int refIndex, readIndex;
    const char* cigar;
    const char* want;
    bool keepMatches;
    int refLength = -1;  // -1: the reference's own length
};

TEST(LeftAlignCigarSequentially, Table) {
    const LeftAlignCase cases[] = {
        {"deletion", "ACAAAG", "ACAAG", 0, 0, "4M1D1M", "2M1D3M", false},
        {"startIndexes", "TTACAAAG", "GGACAAG", 2, 2, "4M1D1M", "2M1D3M", false},
        {"insertion", "GAAAAT", "GAAAAAT", 0, 0, "5M1I1M", "1M1I5M", false},
        {"twoDeletionsInTurn", "CAAAGTTTTC", "CAAGTTTC", 0, 0, "3M1D4M1D1M", "1M1D3M1D4M", false},
        {"wholeMatchShifted", "AAAAC", "AAAC", 0, 0, "3M1D1M", "1D4M", false},
        {"insertionOfOtherBases", "ACGAC", "ACGTTAC", 0, 0, "3M2I2M", "3M2I2M", false},
        {"clipInFront", "AAAAAAA", "GGAAAAAAAA", 0, 0, "2S3M1I4M", "2S3M1I4M", false},
        {"indelAfterIndel", "CAAAATTT", "CAAAATTT", 0, 0, "4M1I1D3M", "1M1I3M1D3M", false},
        {"leadingDeletionStays", "AAAC", "AC", 0, 0, "2D2M", "2D2M", false},
        {"keepMatchesStopsAtMismatch", "GTAC", "GAAAC", 0, 0, "3M1I1M", "2M1I2M", true},
        {"withoutKeepMatches", "GTAC", "GAAAC", 0, 0, "3M1I1M", "1M1I3M", false},
        {"equalsNotShifted", "ACAAAG", "ACAAG", 0, 0, "4=1D1=", "4=1D1=", false},
        {"pastTheReference", "ACAAAG", "ACAAG", 0, 0, "4M1D1M", "4M1D1M", false, 4},
        {"beforeTheReference", "ACAAAG", "ACAAG", -1, 0, "4M1D1M", "4M1D1M", false},
        {"empty", "ACGT", "ACGT", 0, 0, "", "", false},
    };
    for (const LeftAlignCase& c : cases) {
        const int refLength = c.refLength >= 0 ? c.refLength : int(strlen(c.ref));
        const Cigar in = parseCigar(c.cigar);
        Cigar out = parseCigar("7S");  // replaced, not appended to
        leftAlignCigarSequentially(in, c.ref, refLength, c.read, int(strlen(c.read)), c.refIndex, c.readIndex, out,
                                   c.keepMatches);
        EXPECT_EQ(out.toString(), c.want) << c.label;
        // Into itself: the same result.
        Cigar self = in;
        leftAlignCigarSequentially(self, c.ref, refLength, c.read, int(strlen(c.read)), c.refIndex, c.readIndex, self,
                                   c.keepMatches);
        EXPECT_EQ(self.toString(), c.want) << c.label << " into itself";
    }
}

TEST(LeftAlignCigarSequentially, ThrowsTheTextWhenTheReferenceLengthChanges) {
    // Two elements of 2^27 bases merge into a length that overflows its 28
    // bits: the reference length changes and the failure names both cigars.
    const Cigar in = parseCigar("134217728M134217728M");
    Cigar out;
    try {
        leftAlignCigarSequentially(in, "", 0, "", 0, 0, 0, out, false);
        FAIL() << "no exception";
    } catch (const std::string& text) {
        EXPECT_EQ(text, "leftAlignCigarSequentially failed for 134217728M134217728M 0M");
    }
    EXPECT_EQ(out.toString(), "0M");  // the result is written before the check
    // Into itself the result is compared with itself.
    Cigar self = in;
    EXPECT_NO_THROW(leftAlignCigarSequentially(self, "", 0, "", 0, 0, 0, self, false));
}

struct ShiftCase {
    const char* piece;
    const char* ref;
    const char* read;
    const char* want;
};

TEST(ShiftIndelLeft, OnlyOneMatchThenOneIndelMoves) {
    const ShiftCase cases[] = {
        {"4M1D", "ACAAA", "ACAA", "2M1D2M"}, {"2M2D", "AAAA", "AA", "2D2M"},  // the leading M dropped
        {"3M2I", "CAT", "CATAT", "1M2I2M"},  {"3M2I", "CAT", "CATGG", "3M2I"},    {"3M", "AAA", "AAA", "3M"},
        {"1I3M", "AAA", "AAAA", "1I3M"},     {"2S2M1I", "AA", "GGAAA", "2S2M1I"}, {"2=1D", "AAA", "AA", "2=1D"},
    };
    for (const ShiftCase& c : cases) {
        Cigar piece = parseCigar(c.piece);
        shiftIndelLeft(piece, c.ref, c.read, false);
        EXPECT_EQ(piece.toString(), c.want) << c.piece;
    }
}

// ---- Round trip through bcftools norm ------------------------------------

// A reference rich in short tandem repeats, so that most indels can slide.
std::string repeatRichReference(std::mt19937& rng, size_t n) {
    static const char kBases[] = "ACGT";
    std::string s;
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    while (s.size() < n) {
        std::string unit;
        for (int i = pick(1, 4); i > 0; --i) unit += kBases[pick(0, 3)];
        for (int i = pick(1, 6); i > 0; --i) s += unit;
        s += kBases[pick(0, 3)];
    }
    s.resize(n);
    return s;
}

// The single event of `hap` against the whole-contig reference haplotype.
bool eventRecord(const Haplotype& hap, const Haplotype& ref, VcfRecord& rec) {
    std::vector<Event> events;
    hap.getEvents(ref, events);
    if (events.size() != 1) return false;
    const Event& e = events[0];
    rec.pos = e.loc.start + 1;
    if (e.type == DELETION) {
        rec.ref.assign(ref.bases + e.loc.start, size_t(e.loc.stop - e.loc.start));
        rec.alt = std::string(e.allele());
    } else if (e.type == INSERTION) {
        rec.ref.assign(ref.bases + e.loc.start, 1);
        rec.alt = std::string(e.allele());
    } else {
        return false;
    }
    return true;
}

TEST(LeftAlignCigarSequentially, SingleIndelHaplotypesAreWhatBcftoolsNormKeeps) {
    ASSERT_TRUE(olvex::test::requireProgram("bcftools"));
    std::mt19937 rng(7);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const std::string refText = repeatRichReference(rng, 2000);
    const Haplotype ref = Haplotype::reference(refText.c_str(), refText.size(), GenomeLoc{0, 2000, "chrT"});

    std::vector<VcfRecord> aligned, unaligned;
    int moved = 0;
    while (aligned.size() < 150) {
        // A haplotype over [hs, he) with one indel after `a` reference bases;
        // the indel copies neighbouring bases half of the time, so that it
        // sits in a repeat.
        const int hs = pick(1, 1900), he = hs + pick(20, 90);
        const int a = pick(1, he - hs - 6), len = pick(1, 5);
        const bool deletion = pick(0, 1) == 0;
        std::string bases = refText.substr(size_t(hs), size_t(a));
        std::string cigar;
        if (deletion) {
            bases += refText.substr(size_t(hs + a + len), size_t(he - hs - a - len));
            cigar = std::to_string(a) + "M" + std::to_string(len) + "D" + std::to_string(he - hs - a - len) + "M";
        } else {
            std::string ins;
            for (int i = 0; i < len; ++i) ins += "ACGT"[pick(0, 3)];
            if (pick(0, 1)) ins = refText.substr(size_t(hs + a - std::min(a, len)), size_t(std::min(a, len)));
            bases += ins + refText.substr(size_t(hs + a), size_t(he - hs - a));
            cigar = std::to_string(a) + "M" + std::to_string(ins.size()) + "I" + std::to_string(he - hs - a) + "M";
        }
        Haplotype hap(bases.c_str(), bases.size(), GenomeLoc{hs, he, "chrT"});
        hap.cigar = parseCigar(cigar);
        VcfRecord before;
        ASSERT_TRUE(eventRecord(hap, ref, before)) << cigar;

        leftAlignCigarSequentially(hap.cigar, ref.bases, int(ref.len), hap.bases, int(hap.len), hs, 0, hap.cigar,
                                   false);
        // An indel that slid over the whole leading match has no anchor in
        // the haplotype: no event to compare.
        if (Cigar::op(hap.cigar.front()) != kCigarMatch) continue;
        VcfRecord after;
        ASSERT_TRUE(eventRecord(hap, ref, after)) << cigar << " -> " << hap.cigar.toString();
        moved += after.pos != before.pos;
        aligned.push_back(after);
        unaligned.push_back(before);
    }
    EXPECT_GT(moved, 40) << "too few indels needed moving to show anything";

    olvex::test::TempDir dir;
    olvex::test::writeFile(dir.file("ref.fa"), ">chrT\n" + refText + "\n");
    olvex::test::writeFile(dir.file("aligned.vcf"), vcfText(aligned, refText.size()));
    olvex::test::writeFile(dir.file("unaligned.vcf"), vcfText(unaligned, refText.size()));
    const std::string normAligned =
        olvex::test::runOk({"bcftools", "norm", "--no-version", "-f", dir.file("ref.fa"), dir.file("aligned.vcf")});
    const std::string normUnaligned =
        olvex::test::runOk({"bcftools", "norm", "--no-version", "-f", dir.file("ref.fa"), dir.file("unaligned.vcf")});
    // Ours are left unchanged, and they are what bcftools makes of the
    // indels where they were first placed.
    EXPECT_EQ(sortedBody(normAligned), sortedBody(vcfText(aligned, refText.size())));
    EXPECT_EQ(sortedBody(normUnaligned), sortedBody(vcfText(aligned, refText.size())));
}

}  // namespace

}  // namespace CigarOps_test
