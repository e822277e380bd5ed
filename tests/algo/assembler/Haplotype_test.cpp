// Haplotype, GenomeLoc, Cigar, Event and AssemblyResultSet: the events a
// haplotype carries against its region's reference (anchored as VCF alleles),
// the texts of loci and haplotypes, and the set's identity by bases.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Cigar.h"
#include "algo/assembler/Haplotype.h"
#include "support/TestSupport.h"

namespace Haplotype_test {

namespace {

Cigar parseCigar(const std::string& text) {
    const std::vector<uint32_t> elements = olvex::test::cigarFromText(text);
    return Cigar(elements.begin(), elements.end());
}

// The names are indexed by the event type, so their order has to follow the enum. Every event ends
// in a space, which is why the expected texts in the table do too.
std::string describe(const std::vector<Event>& events) {
    static const char* kTypes[] = {"SNP", "INS", "DEL", "CLIP"};
    std::string s;
    for (const Event& e : events)
        s += std::string(kTypes[e.type]) + "@" + e.loc.toString() + "/" + std::string(e.allele()) + " ";
    return s;
}

// The two M elements merge into 8M because they are neighbours with the same operation. Insertions
// and soft clips count towards the read only (8 + 2 + 6 = 16), deletions and skips towards the
// reference only (8 + 4 + 2 = 14), and padding towards neither.
TEST(Cigar, QueriesAndMergingAppend) {
    Cigar c;
    appendCigarElement(c, 5, 0);
    appendCigarElement(c, 3, 0);
    appendCigarElement(c, 2, 1);
    appendCigarElement(c, 4, 2);
    appendCigarElement(c, 1, 6);
    appendCigarElement(c, 6, 4);
    appendCigarElement(c, 2, 3);
    EXPECT_EQ(c.toString(), "8M2I4D1P6S2N");
    EXPECT_EQ(c.numCigarElements(), 6);
    EXPECT_EQ(c.getReadLength(), 8 + 2 + 6);
    EXPECT_EQ(c.getReferenceLength(), 8 + 4 + 2);
    EXPECT_EQ(Cigar().toString(), "");
    // Both = and X consume reference, 3 + 2 = 5, and B adds nothing.
    EXPECT_EQ(parseCigar("3=2X1B").getReferenceLength(), 5);
}

TEST(GenomeLoc, Text) {
    GenomeLoc loc;
    EXPECT_EQ(loc.toString(), "unmapped");
    loc.contig = "chr1";
    loc.start = 99;
    loc.stop = 200;
    EXPECT_EQ(loc.toString(), "chr1:99-200");
    // The locus keeps just the pointer, so this string has to outlive its use. The text is cut at
    // 1023 characters and not refused.
    std::string longName(2000, 'c');
    loc.contig = longName.c_str();
    EXPECT_EQ(loc.toString().size(), 1023u);
}

// Walks all 256 byte values: lower case maps like upper case, and everything else, N included,
// maps to 4.
TEST(BaseToCode, Table) {
    for (int c = 0; c < 256; ++c) {
        int want = 4;
        if (c == 'A' || c == 'a') want = 0;
        if (c == 'C' || c == 'c') want = 1;
        if (c == 'G' || c == 'g') want = 2;
        if (c == 'T' || c == 't') want = 3;
        EXPECT_EQ(baseToCode[c], want) << c;
    }
}

struct EventCase {
    const char* label;
    const char* ref;
    const char* hap;
    int hapStart;  // offset of the haplotype's locus from the reference start
    const char* cigar;
    const char* events;
};

TEST(Haplotype, EventsTable) {
    // Loci count from 100. An insertion is anchored at the base before it: after 5M that is offset
    // 4, so 104-105 with allele AA. A deletion's locus also takes in the deleted bases, so 3M2D
    // gives 102-105. A leading clip has no base before it and is anchored at the first aligned
    // one, giving TTG at 102. Insertions and deletions at the ends of the cigar yield no event,
    // nor does anything that involves an N.
    const EventCase cases[] = {
        {"same", "ACGTACGTAC", "ACGTACGTAC", 0, "10M", ""},
        {"snp", "ACGTACGTAC", "ACGAACGTAC", 0, "10M", "SNP@chr1:103-104/A "},
        {"snpCaseSensitive", "ACGTaCGTAC", "ACGTACGTAC", 0, "10M", "SNP@chr1:104-105/A "},
        {"snpAgainstN", "ACGTNCGTAC", "ACGTACGTAN", 0, "10M", ""},
        {"insertion", "ACGTACGTA", "ACGTAACGTA", 0, "5M1I4M", "INS@chr1:104-105/AA "},
        {"insertionOfN", "ACGTACGTA", "ACGTANCGTA", 0, "5M1I4M", ""},
        {"leadingInsertion", "ACGTA", "GGACGTA", 0, "2I5M", ""},
        {"trailingInsertion", "ACGTA", "ACGTAGG", 0, "5M2I", ""},
        {"deletion", "ACGTACGTAC", "ACGCGTAC", 0, "3M2D5M", "DEL@chr1:102-105/G "},
        {"leadingDeletion", "ACGTACGTAC", "TACGTAC", 0, "3D7M", ""},
        {"deletionOfN", "ACGNNCGTAC", "ACGCGTAC", 0, "3M2D5M", ""},
        {"leadingClip", "ACGTACGTAC", "TTGTACGT", 2, "2S6M", "CLIP@chr1:102-103/TTG "},
        {"trailingClip", "ACGTACGTAC", "ACGTAGG", 0, "5M2S", "CLIP@chr1:104-105/AGG "},
        {"clipOfN", "ACGTACGTAC", "ACGTANG", 0, "5M2S", ""},
        {"offsetStart", "ACGTACGTAC", "TACCTAC", 3, "7M", "SNP@chr1:106-107/C "},
        {"skipAndPad", "ACGTACGTAC", "ACTTAC", 0, "2M4N1P4M", "SNP@chr1:106-107/T "},
        {"twoEvents", "ACGTACGTACGT", "ACGTTACGAACGT", 0, "4M1I3M1X4M", "INS@chr1:103-104/TT SNP@chr1:107-108/A "},
    };
    for (const EventCase& c : cases) {
        GenomeLoc refLoc{100, 100 + int32_t(strlen(c.ref)), "chr1"};
        Haplotype ref = Haplotype::reference(c.ref, strlen(c.ref), refLoc);
        // The stop is left at 0 in all cases: the start and the cigar are enough to place the
        // events.
        Haplotype hap(c.hap, strlen(c.hap), GenomeLoc{100 + c.hapStart, 0, "chr1"});
        hap.cigar = parseCigar(c.cigar);
        std::vector<Event> events;
        hap.getEvents(ref, events);
        EXPECT_EQ(describe(events), c.events) << c.label;
        // Events point back to their haplotype, so it must stay alive and in place as long as they
        // are used.
        for (const Event& e : events) EXPECT_EQ(e.haplotype, &hap);
    }
}

// The second call adds its SNP behind the first one. A caller that reuses a vector has to clear it
// between haplotypes.
TEST(Haplotype, EventsAppendToTheVector) {
    GenomeLoc loc{0, 4, "chr2"};
    Haplotype ref = Haplotype::reference("ACGT", 4, loc);
    Haplotype hap("ACCT", 4, loc);
    hap.cigar = parseCigar("4M");
    std::vector<Event> events;
    hap.getEvents(ref, events);
    hap.getEvents(ref, events);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].type, SNP);
    EXPECT_STREQ(events[1].loc.contig, "chr2");
}

TEST(HaplotypeDeathTest, ClipInsideTheCigarIsAnInvariant) {
    GenomeLoc loc{0, 8, "chr1"};
    Haplotype ref = Haplotype::reference("ACGTACGT", 8, loc);
    Haplotype hap("ACGTACGT", 8, loc);
    hap.cigar = parseCigar("2M2S4M");
    std::vector<Event> events;
    // The pattern is a regular expression matched against the assertion's text, hence the escaped
    // bars and brackets. The clip is element 1 of 3, neither first nor last.
    EXPECT_DEATH(hap.getEvents(ref, events), "iC == 0 \\|\\| iC == cigar.numCigarElements\\(\\) - 1");
    Haplotype clipped("ACGT", 4, GenomeLoc{0, 0, "chr1"});
    clipped.cigar = parseCigar("4S");
    // One base before the reference's start of 0. The single 4S passes the check on the clip's
    // place, so the check on the position is the one that fires.
    clipped.genomeLoc.start = -1;
    EXPECT_DEATH(clipped.getEvents(ref, events), "refPos \\+ delta >= 0");
}

TEST(Haplotype, TextsAndReference) {
    GenomeLoc loc{10, 15, "chr3"};
    Haplotype ref = Haplotype::reference("ACGTA", 5, loc);
    EXPECT_TRUE(ref.isRef);
    // A reference borrows the caller's bases, which therefore must outlive it.
    EXPECT_EQ(ref.ownedBases, nullptr);
    EXPECT_EQ(ref.cigar.toString(), "5M");
    // An empty reference still gets one element, of length zero.
    EXPECT_EQ(Haplotype::reference("", 0, GenomeLoc{10, 5, "chr3"}).cigar.toString(), "0M");
    // Exactly representable in binary, so 2062.5 thousandths is a true tie and shows the rounding:
    // 2063, where rounding to even would give 2062. With false the score is printed as 0 whatever
    // its value.
    ref.score = 2.0625;
    EXPECT_EQ(ref.toString(false), "bases=ACGTA,len=5,GenomeLoc=chr3:10-15,isRef=t,score=0*.001,cigar=5M");
    EXPECT_EQ(ref.toString(true), "bases=ACGTA,len=5,GenomeLoc=chr3:10-15,isRef=t,score=2063*.001,cigar=5M");
    ref.score = -2.0625;
    EXPECT_NE(ref.toString(true).find("score=-2063*.001"), std::string::npos);  // halves away from zero
    std::string longBases(3000, 'A');
    Haplotype big(longBases.c_str(), longBases.size(), loc);
    EXPECT_EQ(big.toString(false).size(), 1023u);

    Haplotype hap("ACCTA", 5, loc);
    hap.cigar = parseCigar("5M");
    char* buf = nullptr;
    size_t size = 0;
    // The buffer and its size are reliable only after fclose, and the buffer belongs to the
    // caller, who frees it.
    FILE* out = open_memstream(&buf, &size);
    Haplotype::printEvents(out, hap, ref, false);
    fclose(out);
    EXPECT_EQ(std::string(buf, size),
              "bases=ACCTA,len=5,GenomeLoc=chr3:10-15,isRef=f,score=0*.001,cigar=5M,events=EventMap{chr3:12-13/C,}");
    free(buf);
}

TEST(Haplotype, CopiesOwnTheirBases) {
    std::string text = "ACGTTT";
    // Only 4 of the 6 characters belong to the haplotype; the copy below must hold just those,
    // with a terminator of its own.
    Haplotype h(text.c_str(), 4, GenomeLoc{1, 5, "chr1"});
    h.cigar = parseCigar("4M");
    Haplotype copy = h;
    EXPECT_NE(copy.ownedBases, nullptr);
    EXPECT_NE(copy.bases, h.bases);
    EXPECT_STREQ(copy.bases, "ACGT");
    Haplotype moved = std::move(copy);
    EXPECT_STREQ(moved.bases, "ACGT");
    // The moved-from haplotype gives up its pointer, so the bases keep a single owner.
    EXPECT_EQ(copy.bases, nullptr);
    EXPECT_EQ(moved.cigar.toString(), "4M");
}

TEST(AssemblyResultSet, IdentityByBasesAndOrder) {
    AssemblyResultSet set;
    GenomeLoc loc{0, 5, "chr1"};
    Haplotype ref = Haplotype::reference("ACGTA", 5, loc);
    // Differs from the reference in locus, cigar and score but not in bases, so the set refuses it
    // and keeps the first entry untouched.
    Haplotype same("ACGTA", 5, GenomeLoc{2, 9, "chr1"});
    same.cigar = parseCigar("2S3M");
    same.score = 7;
    Haplotype shorter("ACGT", 4, loc);
    Haplotype otherRef("ACGTT", 5, loc);
    // Other bases, so it is added, but the set's refHaplotype stays the one that came first.
    otherRef.isRef = true;

    EXPECT_TRUE(set.add(&ref));
    EXPECT_FALSE(set.add(&same));
    EXPECT_TRUE(set.add(&shorter));
    EXPECT_TRUE(set.add(&otherRef));
    EXPECT_EQ(set.getHaplotypeCount(), 3);

    ASSERT_NE(set.refHaplotype, nullptr);
    EXPECT_STREQ(set.refHaplotype->bases, "ACGTA");
    // The set holds a copy that owns its bases, although the reference passed in only borrowed
    // them.
    EXPECT_NE(set.refHaplotype, &ref);
    EXPECT_NE(set.refHaplotype->ownedBases, nullptr);
    EXPECT_EQ(set.refHaplotype->cigar.toString(), "5M");

    std::vector<std::string> byOrder, byAdding;
    for (Haplotype* h : set.haplotypes) byOrder.push_back(h->bases);
    for (const auto& h : set.haplotypeList) byAdding.push_back(h->bases);
    // The same three entries in two orders: `haplotypes` goes by sequence and `haplotypeList` by
    // time of adding.
    EXPECT_EQ(byOrder, (std::vector<std::string>{"ACGT", "ACGTA", "ACGTT"}));
    EXPECT_EQ(byAdding, (std::vector<std::string>{"ACGTA", "ACGT", "ACGTT"}));

    // No bases is a valid identity as well: accepted once and refused the second time.
    Haplotype empty("", 0, loc);
    EXPECT_TRUE(set.add(&empty));
    EXPECT_STREQ(set.haplotypeList.back()->bases, "");
    EXPECT_FALSE(set.add(&empty));

    try {
        // The exception is a plain C string, so a handler for std::exception would not catch it.
        // The count afterwards shows that the failed call added nothing.
        set.add(nullptr);
        FAIL();
    } catch (const char* text) {
        EXPECT_STREQ(text, "input haplotype == NULL");
    }
    EXPECT_EQ(set.getHaplotypeCount(), 4);

    std::ostringstream out;
    set.print(out);
    EXPECT_EQ(out.str(), "Ref haplotype coords chr1:0-5\nHaplotype count 4\n");
    std::ostringstream none;
    // Without a reference haplotype nothing is printed, not even a count of zero.
    AssemblyResultSet().print(none);
    EXPECT_EQ(none.str(), "");
}

// A prefix comes before its extension, and otherwise the first differing base decides: ACGA
// precedes the shorter AT because C comes before T. An entry is never less than itself, which a
// sorted container relies on to recognise equals.
TEST(AssemblyResultSet, SequenceOrder) {
    Haplotype a("ACG", 3, GenomeLoc{}), b("ACGA", 4, GenomeLoc{}), c("AT", 2, GenomeLoc{});
    EXPECT_TRUE(haplotypeSequenceLess(&a, &b));
    EXPECT_TRUE(haplotypeSequenceLess(&b, &c));
    EXPECT_FALSE(haplotypeSequenceLess(&c, &a));
    EXPECT_FALSE(haplotypeSequenceLess(&a, &a));
}

}  // namespace

}  // namespace Haplotype_test
