// The joint genotyping engine's site routines as tables of cases on record
// lines laid out as VCFCache parses them: mergeGenotypes (allele map, PL,
// AD, SAC, DP and pass-through values, malformed lists), sumLikelihoods with
// selectAlleles, and mergeBndHap. The remapped PL and AD of two two-sample
// GVCFs are held against `bcftools merge -g`: where bcftools gives a value
// ours equals it; where it leaves one out, ours is the input's <NON_REF>
// value, or the REF's for an input without <NON_REF>.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/vcall/Jointcall.h"
#include "readdata/vcf/VCFRecord.h"
#include "support/TestSupport.h"

namespace JointcallMerge_test {

using namespace olvex::test;

namespace {

using Event = Jointcall::Engine::Event;
using GenotypeAttr = Jointcall::Engine::GenotypeAttr;

// Every event built here carries this name, and the tests of malformed input look for it in the
// error text, so a change here must be matched in the message expected by
// MalformedListsNameTheFileAndPosition.
const char kPath[] = "in.g.vcf.gz";

// One data line split in place the way VCFCache leaves it: CHROM and ID to
// FORMAT NUL-terminated, the sample columns keeping their tabs. Not movable:
// events point into it.
struct Line {
    // The constructor walks the columns once from left to right. The parameter is copied into
    // `text` first, because the splitting overwrites tabs and the caller's string must stay as it
    // is.
    explicit Line(const std::string& line) : text(line.begin(), line.end()) {
        // The closing NUL ends the last sample column and is where endColumn stops when a line has
        // fewer columns than expected.
        text.push_back('\0');
        ev.line = text.data();
        size_t at = 0;
        // Ends the column at `at` with a NUL and moves to the next one.
        auto endColumn = [&]() {
            while (at + 1 < text.size() && text[at] != '\t') ++at;
            // At the end of the text nothing is written and `at` stays on the closing NUL, so a
            // column the line lacks reads as an empty string and not as memory past the buffer.
            if (at + 1 < text.size()) text[at++] = '\0';
        };
        endColumn();  // CHROM
        // POS counts from 1 and `start` from 0: POS 100 gives 99, the site the breakend tests pass
        // to mergeBndHap.
        ev.start = atoi(text.data() + at) - 1;
        endColumn();  // POS
        // Each offset is stored before its column is ended, so it points at the first character.
        // The loop relies on the enum running from ID to SAMPLES in the order of the VCF columns.
        for (int c = VCFCache::Event::ID; c < VCFCache::Event::SAMPLES; ++c) {
            ev.offset[c] = static_cast<uint32_t>(at);
            endColumn();
        }
        // No endColumn follows here: the tabs between samples stay, and the code under test has to
        // find the sample columns itself.
        ev.offset[VCFCache::Event::SAMPLES] = static_cast<uint32_t>(at);
        // The end comes from the length of REF alone. An END in INFO, as on the reference block
        // lines, does not change it.
        ev.end = ev.start + static_cast<int32_t>(strlen(ev.column(VCFCache::Event::REF)));
    }
    // A copy would leave `ev.line` pointing into the text of the object it was copied from. Tests
    // that need a list of lines therefore hold them by unique_ptr.
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    std::vector<char> text;
    VCFCache::Event ev;
};

// The number of ALT alleles of a line ("." none).
size_t altCount(const Line& line) {
    const std::string alt = line.ev.column(VCFCache::Event::ALT);
    // One ALT allele has no comma and two have one, hence the added 1; "G,<NON_REF>" gives 2. The
    // "." must be caught first, or it would count as an allele.
    return alt == "." ? 0 : 1 + static_cast<size_t>(std::count(alt.begin(), alt.end(), ','));
}

// The event of `line` with the merged index of each ALT allele.
Event eventOf(const Line& line, const std::vector<int>& marks) {
    Event e;
    e.event = &line.ev;
    e.ref = line.ev.column(VCFCache::Event::REF);
    e.refLength = static_cast<int32_t>(strlen(e.ref));
    e.path = kPath;
    const char* alt = line.ev.column(VCFCache::Event::ALT);
    if (strcmp(alt, ".") != 0)
        for (const char* p = alt;;) {
            // For "G,<NON_REF>" the first pass takes length 1 up to the comma and the second takes
            // the remaining 9 characters. The length is passed because the allele text is not
            // NUL-terminated at a comma.
            const char* comma = strchr(p, ',');
            const int len = comma ? static_cast<int>(comma - p) : static_cast<int>(strlen(p));
            e.alts.push_back(textOrSymbolicAllele(p, len));
            if (!comma) break;
            p = comma + 1;
        }
    // A wrong table entry is reported here, while the loop below is bounded by both sizes and so
    // does not read past the shorter list.
    EXPECT_EQ(e.alts.size(), marks.size()) << "one mark per ALT allele";
    for (size_t j = 0; j < e.alts.size() && j < marks.size(); ++j) e.alts[j].mark = marks[j];
    return e;
}

// Turns the log10 likelihoods back into the PL scale, so that the tables can be written in the
// numbers of the input line: -3.0 gives 30. Rounding, not truncating, keeps a value such as
// 29.999999 from becoming 29.
std::vector<int> plOf(const GenotypeLikelihoods& g) {
    std::vector<int> out;
    for (double v : g.gl) out.push_back(static_cast<int>(std::lround(-10 * v)));
    return out;
}

// Writes the pass-through pairs in the order they are held, each closed by a semicolon, so one
// string comparison checks keys, values and order together.
std::string formatText(const GenotypeAttr& a) {
    std::string out;
    for (const auto& [k, v] : a.format) out += std::string(k) + "=" + std::string(v) + ";";
    return out;
}

// ---------------------------------------------------------------- mergeGenotypes

TEST(JointcallMergeGenotypes, RemapsLikelihoodsAndValues) {
    struct Case {
        const char* what;
        std::string line;
        std::vector<int> marks;  // per ALT allele
        size_t merged;           // merged alternate alleles
        // The inverse of `marks`: for each merged allele, REF first, the input allele whose values
        // it reads. In the first case <NON_REF> is input allele 1 and stands for both A and T,
        // which gives 0, 1, 1.
        std::vector<int> map;    // expected allele map
        // Taken from the GT text, which is why a record without GT expects 0 and loses its PL,
        // while "./." still counts as 2.
        int ploidy;
        // Genotypes are in VCF order, for diploids 0/0, 0/1, 1/1, 0/2, 1/2, 2/2. With the map 0,
        // 1, 0 of the second case these read the input's 0/0, 0/1, 1/1, 0/0, 0/1, 0/0, so 40,0,50
        // becomes 40, 0, 50, 40, 0, 40.
        std::vector<int> pl;  // expected, per merged genotype
        // AD has one count per merged allele and SAC two, both read through the map. A key absent
        // from FORMAT leaves the list empty, while a key with the value "." gives zeros of full
        // length.
        std::vector<int> ad, sac;
        // The reference block has DP 12 and MIN_DP 8 and expects 8: the minimum depth takes the
        // place of DP where the record has one.
        int dp;
        // Only values that are present are expected here; the "." of GQ and MBQ in the case of
        // missing values leaves no pair behind.
        std::string format;  // pass-through pairs
    };
    const Case cases[] = {
        {"reference block onto merged A and T",
         "chr1\t100\t.\tC\t<NON_REF>\t.\t.\tEND=120\tGT:AD:DP:MIN_DP:PL\t0/0:10,2:12:8:0,30,300",
         {0},
         2,
         {0, 1, 1},
         2,
         {0, 30, 300, 30, 300, 300},
         {10, 2, 2},
         {},
         8,
         "MIN_DP=8;"},
        {"no <NON_REF>: a lacking allele takes the REF's values",
         "chr1\t100\t.\tG\tA\t40\t.\tDP=9\tGT:AD:DP:PL:SAC\t0/1:4,5:9:40,0,50:1,3,2,3",
         {1},
         2,
         {0, 1, 0},
         2,
         {40, 0, 50, 40, 0, 40},
         {4, 5, 4},
         {1, 3, 2, 3, 1, 3},
         9,
         ""},
        // Merged T, G; the input has G and stands <NON_REF> for T, so the
        // triploid genotypes read the input's with alleles 1 and 2 swapped.
        {"triploid order",
         "chr1\t100\t.\tA\tG,<NON_REF>\t50\t.\t.\tGT:PL\t0/1/1:0,10,20,30,40,50,60,70,80,90",
         {2, 0},
         2,
         {0, 2, 1},
         3,
         {0, 40, 70, 90, 10, 50, 80, 20, 60, 30},
         {},
         {},
         0,
         ""},
        {"phased genotype is diploid",
         "chr1\t100\t.\tA\tG,<NON_REF>\t50\t.\t.\tGT:PL\t0|1:50,0,60,70,80,90",
         {1, 0},
         1,
         {0, 1},
         2,
         {50, 0, 60},
         {},
         {},
         0,
         ""},
        {"no GT: no likelihoods",
         "chr1\t100\t.\tA\tG\t50\t.\t.\tDP:PL:PGT\t7:50,0,60:0|1",
         {1},
         1,
         {0, 1},
         0,
         {},
         {},
         {},
         7,
         "PGT=0|1;"},
        {"missing values read as none or zeros",
         "chr1\t100\t.\tA\tG,<NON_REF>\t50\t.\t.\tGT:AD:DP:GQ:PL:SAC:MBQ\t./.:.:.:.:.:.:.",
         {1, 0},
         1,
         {0, 1},
         2,
         {},
         {0, 0},
         {0, 0, 0, 0},
         0,
         ""},
        // Two unmerged alleles stand for the last merged one ("*"): the one
        // whose homozygous PL is lower (T, 20 against 50) is taken.
        {"the better of two unmerged alleles",
         "chr1\t100\t.\tAT\t*,T,<NON_REF>\t50\t.\t.\tGT:PL\t0/1:0,11,50,13,14,20,16,17,18,19",
         {-1, -1, 0},
         2,
         {0, 3, 2},
         2,
         {0, 16, 19, 13, 18, 20},
         {},
         {},
         0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Line line(c.line);
        const Event e = eventOf(line, c.marks);
        // The size of `map` is what tells mergeGenotypes how many merged alleles there are, REF
        // included, so it must be set before the call.
        std::vector<int> map(c.merged + 1), scratch;
        // Three output columns for an input of one sample, so that a write to a wrong column shows
        // up in column 0 or 2.
        std::vector<GenotypeLikelihoods> gls(3);
        std::vector<GenotypeAttr> attrs(3);
        // The input's one sample is output column 1.
        Jointcall::Engine::mergeGenotypes(e, {1}, map, scratch, gls, attrs, "Jointcall");
        EXPECT_EQ(map, c.map);
        EXPECT_EQ(gls[1].ploidy, c.ploidy);
        EXPECT_EQ(plOf(gls[1]), c.pl);
        EXPECT_EQ(attrs[1].ad, c.ad);
        EXPECT_EQ(attrs[1].sac, c.sac);
        EXPECT_EQ(attrs[1].dp, c.dp);
        EXPECT_EQ(formatText(attrs[1]), c.format);
        EXPECT_TRUE(gls[0].gl.empty() && gls[2].gl.empty()) << "columns of other inputs stay untouched";
    }
}

TEST(JointcallMergeGenotypes, MalformedListsNameTheFileAndPosition) {
    struct Case {
        const char* what;
        std::string columns;
        // Output column of each input sample. Its size is also the number of samples the record
        // must have: two entries over a single sample column give the "column is missing" case.
        std::vector<int> sampleMap;
        // The part of the message after the file and position. It is searched for as a substring,
        // so a case may give only the beginning of a long explanation.
        std::string text;
        // Stands last with a default so that only the SB cases need to name a FORMAT of their own.
        std::string format = "GT:AD:DP:PL";
    };
    const Case cases[] = {
        // SB goes on to the merged record's strand-bias tests: four counts.
        {"SB of three counts",
         "0/1:3,4:7:50,0,60:1,2,3",
         {0},
         "sample 1 SB holds 3 values where 4 are expected",
         "GT:AD:DP:PL:SB"},
        {"SB with a word", "0/1:3,4:7:50,0,60:1,2,x,4", {0}, "sample 1 SB is not a list of integers", "GT:AD:DP:PL:SB"},
        {"SB with a dot", "0/1:3,4:7:50,0,60:1,.,3,4", {0}, "sample 1 SB is not a list of integers", "GT:AD:DP:PL:SB"},
        {"SB negative", "0/1:3,4:7:50,0,60:1,2,-3,4", {0}, "sample 1 SB holds a negative value", "GT:AD:DP:PL:SB"},
        {"SB hexadecimal",
         "0/1:3,4:7:50,0,60:1,2,0x3,4",
         {0},
         "sample 1 SB is not a list of integers",
         "GT:AD:DP:PL:SB"},
        {"PL too short", "0/1:3,4:7:50,0", {0}, "sample 1 PL holds 2 values where 3 are expected"},
        {"PL of another ploidy", "0/1/1:3,4:7:50,0,60", {0}, "sample 1 PL holds 3 values where 4 are expected"},
        {"PL not numbers", "0/1:3,4:7:50,x,60", {0}, "sample 1 PL is not a list of integers"},
        // GT, AD and DP through the shared field readers.
        {"AD too long",
         "0/1:3,4,5:7:50,0,60",
         {0},
         "sample 1 FORMAT AD \"3,4,5\" holds 3 values for a record of 2 alleles"},
        {"second sample",
         "0/1:3,4:7:50,0,60\t0/1:3:7:50,0,60",
         {0, 1},
         "sample 2 FORMAT AD \"3\" holds 1 values for a record of 2 alleles"},
        {"AD negative",
         "0/1:3,-4:7:50,0,60",
         {0},
         "sample 1 FORMAT AD \"-4\" is not a whole number from 0 to 2147483647"},
        {"DP negative",
         "0/1:3,4:-7:50,0,60",
         {0},
         "sample 1 FORMAT DP \"-7\" is not a whole number from 0 to 2147483647"},
        {"DP of 7.5",
         "0/1:3,4:7.5:50,0,60",
         {0},
         "sample 1 FORMAT DP \"7.5\" is not a whole number from 0 to 2147483647"},
        {"GT past the alleles",
         "0/2:3,4:7:50,0,60",
         {0},
         "sample 1 FORMAT GT \"0/2\" is not alleles of the record (\".\" or 0 to 1) separated by / or |"},
        {"GT of a word", "0/x:3,4:7:50,0,60", {0}, "sample 1 FORMAT GT \"0/x\" is not alleles of the record"},
        {"a sample column missing", "0/1:3,4:7:50,0,60", {0, 1}, "sample 2 column is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With REF A and the single ALT G the record has 2 alleles, so AD must hold 2 values and
        // PL 3 for a diploid GT or 4 for a triploid one. The expected counts in the table follow
        // from this.
        Line line("chr2\t1234\t.\tA\tG\t50\t.\t.\t" + c.format + "\t" + c.columns);
        const Event e = eventOf(line, {1});
        std::vector<int> map(2), scratch;
        std::vector<GenotypeLikelihoods> gls(2);
        std::vector<GenotypeAttr> attrs(2);
        const std::string failure = failureOf(
            [&] { Jointcall::Engine::mergeGenotypes(e, c.sampleMap, map, scratch, gls, attrs, "Jointcall"); });
        // rfind with start 0 can only match at the very beginning, which makes this a prefix test.
        // The position is the 1-based 1234 of the line, although the event stores 1233.
        EXPECT_EQ(failure.rfind("Jointcall: malformed record in input file in.g.vcf.gz at chr2:1234: ", 0), 0u)
            << failure;
        EXPECT_NE(failure.find(c.text), std::string::npos) << failure;
    }
}

// ---------------------------------------------------------------- selection

TEST(JointcallAlleleSelection, ScoresAndKeepsTheBest) {
    struct Case {
        const char* what;
        std::string line;
        std::vector<int> marks;
        size_t merged;
        // One score per merged ALT allele, the first for merged allele 1. A sample adds the PL of
        // its best genotype minus that of the homozygous reference to each ALT allele of that
        // genotype, so a lower score means stronger support. In the second case 0 - 30 = -30 goes
        // to the allele <NON_REF> stands for.
        std::vector<double> scores;
    };
    // To find a genotype in the PL lists below, a/b with a <= b is at b * (b + 1) / 2 + a: the 0
    // of the first sample is at index 7, which is 1/3, or G/C.
    const Case cases[] = {
        // The first sample's best genotype G/C adds -50 to G and C, the
        // second's 0/T adds -10 to T.
        {"best genotype per sample",
         "chr1\t100\t.\tA\tG,T,C\t50\t.\t.\tGT:PL\t1/3:50,99,99,99,99,99,99,0,99,99\t0/2:10,99,99,0,99,99,99,99,99,99",
         {1, 2, 3},
         3,
         {-50, -10, -50}},
        {"<NON_REF> stands for the merged allele the input lacks",
         "chr1\t100\t.\tA\tG,<NON_REF>\t50\t.\t.\tGT:PL\t0/2:30,20,60,0,50,99",
         {1, 0},
         2,
         {0, -30}},
        {"without a lacking allele genotypes with <NON_REF> are passed over",
         "chr1\t100\t.\tA\tG,<NON_REF>\t50\t.\t.\tGT:PL\t0/1:30,20,60,0,50,99",
         {1, 0},
         1,
         {-10}},
        {"no genotype below the homozygous reference", "chr1\t100\t.\tA\tG\t50\t.\t.\tGT:PL\t0/0:0,20,60", {1}, 1, {0}},
        {"the unmerged allele stands for the last merged one",
         "chr1\t100\t.\tA\tG,*\t50\t.\t.\tGT:PL\t1/2:40,50,60,30,0,70",
         {1, -1},
         2,
         {-40, -40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Line line(c.line);
        // The default event is an input that has no alleles and, in the call below, no samples. It
        // must add nothing to the scores and must not shift the second input's sample list.
        std::vector<Event> events = {Event{}, eventOf(line, c.marks)};
        std::vector<double> scores;
        // The sample lists run parallel to the events. Sample 1 is named for every case, though
        // only the first line has a second column; the other cases expect the scores of their one
        // sample alone.
        Jointcall::Engine::sumLikelihoods(events, {{}, {0, 1}}, c.merged, scores);
        // The doubles are compared without a tolerance, so the sums must come out as exact
        // differences of PL values.
        EXPECT_EQ(scores, c.scores);
    }

    // Limit 2 over scores -50, -10, -50 keeps the first and the third.
    Line line("chr1\t100\t.\tA\tG,T,C,<NON_REF>\t50\t.\t.\tGT\t0/1");
    std::vector<Event> events = {eventOf(line, {1, 2, 3, 0})};
    // `alleles[i]` is the merged allele with mark i + 1, and `texts` and the scores use the same
    // index. <NON_REF> has mark 0 and is not in the list.
    std::vector<Allele> alleles = {events[0].alts[0], events[0].alts[1], events[0].alts[2]};
    std::vector<std::string> texts = {"g", "t", "c"};
    // The lowest scores win, so T with -10 is the one to go. The call rewrites the list, the texts
    // and the marks inside the events together.
    Jointcall::Engine::selectAlleles(events, alleles, texts, {-50, -10, -50}, 2);
    ASSERT_EQ(alleles.size(), 2u);
    EXPECT_EQ(alleleToString(alleles[0]) + alleleToString(alleles[1]), "GC");
    EXPECT_EQ(texts, (std::vector<std::string>{"g", "c"}));
    const auto& alts = events[0].alts;
    EXPECT_EQ(alts[0].mark, 1);
    EXPECT_EQ(alts[1].length, 0) << "the dropped allele is ignored";
    // C had mark 3 and moves down to 2, because the marks must again match the positions in the
    // shortened allele list.
    EXPECT_EQ(alts[2].mark, 2);
    // Mark 0 is not an index into the list, so renumbering leaves it alone.
    EXPECT_EQ(alts[3].mark, 0);

    // Equal scores beyond the limit go to the earlier alleles; an unmerged
    // allele follows the last merged one out.
    Line star("chr1\t100\t.\tA\tG,T,*\t50\t.\t.\tGT\t0/1");
    events = {eventOf(star, {1, 2, -1})};
    alleles = {events[0].alts[0], events[0].alts[1], events[0].alts[2]};
    // Also covers a site without breakend texts: the list is empty while there are three alleles,
    // and the selection must not index into it.
    texts.clear();
    Jointcall::Engine::selectAlleles(events, alleles, texts, {-5, -5, -5}, 2);
    EXPECT_EQ(alleles.size(), 2u);
    // The "*" has mark -1, not 3, so it is found to be dropped only through its link to the last
    // merged allele. Length 0 marks it as ignored, as for T above.
    EXPECT_EQ(events[0].alts[2].length, 0);
}

// ---------------------------------------------------------------- breakends

TEST(JointcallBreakends, MergeByTheSharedHaplotype) {
    // s20 has exactly the 20 characters that suffice for a merge, and dropping its first one gives
    // the 19 that do not. s25 is the same sequence after five T.
    const std::string s20 = "ACGTACGTACGTACGTACGT", s25 = "TTTTTACGTACGTACGTACGTACGT";
    struct Case {
        const char* what;
        std::vector<std::string> lines;  // one input each, ALT allele 1 a breakend
        // The merged list: each allele with its haplotype and cigar, or an empty text for an
        // allele without BNDHAP. Where two join, the one with more inserted bases is kept,
        // whichever input comes first.
        std::vector<std::string> alleles, texts;
        // These indices count from 0, as positions in `alleles`, unlike the marks of the genotype
        // tests, which count from 1. An allele that takes no part keeps -1.
        std::vector<int> marks;  // merged index of each input's first ALT allele
    };
    // In "20M3S" the 3 soft-clipped bases are the CGT that ACGT. inserts after its reference base,
    // so the breakpoint lies between M and S. Haplotypes are compared from there outwards: back
    // from the end for a trailing dot, forward from the start for a leading one.
    const Case cases[] = {
        {"20 shared characters merge",
         {"chr1\t100\t.\tA\tACGT.,<NON_REF>\t.\t.\tBNDHAP=" + s20 + "|20M3S,.",
          "chr1\t100\t.\tA\tAC.\t.\t.\tBNDHAP=" + s20 + "|20M1S"},
         {"ACGT."},
         {s20 + "|20M3S"},
         {0, 0}},
        {"19 shared characters do not",
         {"chr1\t100\t.\tA\tACGT.\t.\t.\tBNDHAP=" + s20.substr(1) + "|19M3S",
          "chr1\t100\t.\tA\tAC.\t.\t.\tBNDHAP=" + s20.substr(1) + "|19M1S"},
         {"ACGT.", "AC."},
         {s20.substr(1) + "|19M3S", s20.substr(1) + "|19M1S"},
         {0, 1}},
        // The walk back from the marks passes 20 equal characters and the
        // first pair that differs; the text keeps that stretch.
        {"the kept text is cut where the walk stopped",
         {"chr1\t100\t.\tA\tAC.\t.\t.\tBNDHAP=GGGGG" + s20 + "|25M1S",
          "chr1\t100\t.\tA\tACGT.\t.\t.\tBNDHAP=TTTTT" + s20 + "|25M3S"},
         {"ACGT."},
         {"T" + s20 + "|21M3S"},
         {0, 0}},
        {"leading breakends share their first characters",
         {"chr1\t100\t.\tA\t.TGCA\t.\t.\tBNDHAP=" + s25 + "|3S25M",
          "chr1\t100\t.\tA\t.CA\t.\t.\tBNDHAP=" + s25.substr(0, 22) + "GGG|1S25M"},
         {".TGCA"},
         {s25.substr(0, 22) + "|3S22M"},
         {0, 0}},
        {"an allele without BNDHAP gets an index of its own",
         {"chr1\t100\t.\tA\tACGT.\t.\t.\tBNDHAP=" + s20 + "|20M3S", "chr1\t100\t.\tA\tAC.\t.\t.\tDP=3"},
         {"ACGT.", "AC."},
         {s20 + "|20M3S", ""},
         {0, 1}},
        {"a record that began before the site takes no part",
         {"chr1\t100\t.\tA\tACGT.\t.\t.\tBNDHAP=" + s20 + "|20M3S",
          "chr1\t99\t.\tA\tAC.\t.\t.\tBNDHAP=" + s20 + "|20M1S"},
         {"ACGT."},
         {s20 + "|20M3S"},
         {0, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<Line>> lines;
        std::vector<Event> events;
        for (const std::string& l : c.lines) {
            // Each line lives on the heap, so its address, which the event keeps, stays valid when
            // the vector grows.
            lines.push_back(std::make_unique<Line>(l));
            // All marks start at -1, so an index seen afterwards was set by mergeBndHap, and the
            // -1 expected for the earlier record shows that it was passed over.
            events.push_back(eventOf(*lines.back(), std::vector<int>(altCount(*lines.back()), -1)));
        }
        std::vector<Allele> alleles;
        std::vector<std::string> texts;
        // 99 is the 0-based site of POS 100. The record at POS 99 starts at 98 and so belongs to
        // an earlier site.
        Jointcall::Engine::mergeBndHap(events, 99, alleles, texts, JointcallParam());
        std::vector<std::string> names;
        for (const Allele& a : alleles) names.push_back(alleleToString(a));
        EXPECT_EQ(names, c.alleles);
        EXPECT_EQ(texts, c.texts);
        for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].alts[0].mark, c.marks[i]) << "input " << i;
        if (c.marks.size() > 1 && c.marks[0] == 0 && c.marks[1] == 0) {
            // The second input's own allele is rewritten too: in the first case its AC. must read
            // ACGT. afterwards, so that it equals the allele its mark points to.
            EXPECT_EQ(alleleToString(events[1].alts[0]), c.alleles[0]) << "a merged allele takes the bases it joins";
        }
    }
}

// A breakend haplotype the shared reader refuses ends the merge naming the
// input and the record, as it ends Bndweave's load: bytes that are no bases
// or a cigar of another length would be compared and clipped as if they
// were the haplotype.
TEST(JointcallBreakends, RefuseAHaplotypeThatIsNone) {
    const std::string s20 = "ACGTACGTACGTACGTACGT";
    // The message gives the 1-based position of the record and then quotes the whole BNDHAP value,
    // which is how it tells the damaged record from the sound one at the same position.
    const std::string corrupt =
        std::string("Error: Corrupt vcf file ") + kPath + ": record at chr1:100 has INFO BNDHAP ";
    const struct {
        std::string value, message;
    } cases[] = {
        {"XYZ!" + s20.substr(4) + "|20M3S",
         corrupt + "\"XYZ!" + s20.substr(4) +
             "|20M3S\", which holds 'X' in its sequence, which is no base (A, C, G, T, N or another IUPAC code)\n"},
        {s20 + "|1S400M",
         corrupt + "\"" + s20 +
             "|1S400M\", which has a cigar that reads 401 bases of a haplotype of 23 or 24 (20 aligned, 3 inserted "
             "by ALT ACGT., its reference base)\n"},
        {s20 + "|1Q40Z",
         corrupt + "\"" + s20 + "|1Q40Z\", which has a cigar that is no SAM cigar (counts of MIDNSHP=XB)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // A sound breakend at the same site comes first, so there is something the damaged one
        // could be merged with if it were let through.
        Line other("chr1\t100\t.\tA\tAC.\t.\t.\tBNDHAP=" + s20 + "|20M1S");
        Line damaged("chr1\t100\t.\tA\tACGT.\t.\t.\tBNDHAP=" + c.value);
        std::vector<Event> events = {eventOf(other, {-1}), eventOf(damaged, {-1})};
        std::vector<Allele> alleles;
        std::vector<std::string> texts;
        try {
            Jointcall::Engine::mergeBndHap(events, 99, alleles, texts, JointcallParam());
            ADD_FAILURE() << "merged";
        } catch (const std::runtime_error& e) {
            // The whole text is compared, closing newline included, so a change of wording in the
            // shared reader has to be repeated here.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// ---------------------------------------------------------------- bcftools

// The PL and AD of two two-sample GVCFs merged here and by bcftools merge -g.
TEST(JointcallMergeGenotypes, AgreesWithBcftoolsMerge) {
    ASSERT_TRUE(requireProgram("bcftools"));
    ASSERT_TRUE(requireProgram("bgzip"));
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir dir;
    // Number=R on AD and Number=G on PL matter: bcftools goes by them when it reorders the values
    // for the merged allele list.
    const std::string head =
        "##fileformat=VCFv4.2\n"
        "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this location\">\n"
        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
        "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
        "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Minimum depth\">\n"
        "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Likelihoods\">\n"
        "##contig=<ID=chr1,length=220000>\n";
    // The reference has A at 100 and 200 and G at 400.
    const std::vector<std::string> a = {
        "chr1\t100\t.\tA\tG,<NON_REF>\t50\t.\tDP=14\tGT:AD:DP:PL\t0/1:3,4,0:7:50,0,60,70,80,90\t1/1:0,7,1:8:90,20,0,95,"
        "25,99",
        "chr1\t200\t.\tA\t<NON_REF>\t.\t.\tEND=210\tGT:AD:DP:MIN_DP:PL\t0/0:9,0:9:8:0,24,240\t0/0:12,1:12:11:0,30,300",
        "chr1\t400\t.\tG\tA\t40\t.\tDP=10\tGT:AD:DP:PL\t0/1:4,5:9:40,0,50\t0/0:6,0:6:0,18,180",
    };
    const std::vector<std::string> b = {
        "chr1\t100\t.\tA\tT,<NON_REF>\t30\t.\tDP=10\tGT:AD:DP:PL\t0/1:5,4,1:10:30,0,40,55,45,99\t0/0:8,0,0:8:0,21,210,"
        "24,215,230",
        "chr1\t200\t.\tA\tC\t40\t.\tDP=10\tGT:AD:DP:PL\t0/1:4,5:9:45,0,55\t1/1:0,6:6:70,12,0",
        "chr1\t400\t.\tG\tT,<NON_REF>\t30\t.\tDP=10\tGT:AD:DP:PL\t0/1:5,4,1:10:30,0,40,55,45,99\t0/0:8,0,0:8:0,21,210,"
        "24,215,230",
    };
    const std::vector<std::vector<std::string>> inputs = {a, b};
    std::vector<std::string> paths;
    for (size_t i = 0; i < inputs.size(); ++i) {
        // The samples are named S0 to S3 across both files, so input i holds output columns 2 * i
        // and 2 * i + 1, the same numbers used for `gls`, `attrs` and bcftools' columns.
        std::string text = head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS" + std::to_string(2 * i) +
                           "\tS" + std::to_string(2 * i + 1) + "\n";
        for (const std::string& l : inputs[i]) text += l + "\n";
        const std::string path = dir.file("in" + std::to_string(i) + ".g.vcf");
        writeFile(path, text);
        // bgzip replaces the file by one with .gz added, and bcftools merge needs the tabix index
        // next to it.
        runOk({"bgzip", "-f", path});
        runOk({"tabix", "-f", "-p", "vcf", path + ".gz"});
        paths.push_back(path + ".gz");
    }
    const std::string merged = runOk({"bcftools", "merge", "-g", dataPath("sim/ref.fa"), paths[0], paths[1]});

    int equal = 0, traced = 0;
    for (const std::string& row : splitLines(merged)) {
        if (row.empty() || row[0] == '#') continue;
        std::vector<std::string> col;
        std::istringstream fields(row);
        for (std::string f; std::getline(fields, f, '\t');) col.push_back(f);
        const std::string pos = col[1];
        // bcftools' alleles: REF, then its ALT list; ours: its real ones in
        // its order.
        std::vector<std::string> theirs = {col[3]};
        std::istringstream alts(col[4]);
        for (std::string x; std::getline(alts, x, ',');) theirs.push_back(x);
        int theirNonRef = -1;
        // With their alleles A, G, <NON_REF>, T this becomes 0, 1, 3: our numbering skips
        // <NON_REF>, so an index must go through this list before it is used on bcftools' values.
        std::vector<int> ours = {0};  // our allele m -> their index
        for (size_t k = 1; k < theirs.size(); ++k)
            if (theirs[k] == "<NON_REF>" || theirs[k] == "<*>")
                theirNonRef = static_cast<int>(k);
            else
                ours.push_back(static_cast<int>(k));
        // Rows with no real ALT allele, such as the rest of the reference block after 200, have
        // nothing to remap.
        if (ours.size() < 2) continue;
        std::vector<std::string> format;
        std::istringstream fk(col[8]);
        for (std::string x; std::getline(fk, x, ':');) format.push_back(x);
        // Reads one number of a sample's value from bcftools' row. A key missing from FORMAT, a
        // sample with fewer fields and a list that is too short all give ".", the same as a value
        // bcftools leaves out.
        auto value = [&](size_t sample, const std::string& key, size_t index) -> std::string {
            std::vector<std::string> sub;
            std::istringstream sf(col[9 + sample]);
            for (std::string x; std::getline(sf, x, ':');) sub.push_back(x);
            for (size_t k = 0; k < format.size() && k < sub.size(); ++k)
                if (format[k] == key) {
                    std::vector<std::string> items;
                    std::istringstream it(sub[k]);
                    for (std::string x; std::getline(it, x, ',');) items.push_back(x);
                    return index < items.size() ? items[index] : ".";
                }
            return ".";
        };
        auto gtIndex = [](int x, int y) {
            return static_cast<size_t>(std::max(x, y) * (std::max(x, y) + 1) / 2 + std::min(x, y));
        };

        std::vector<GenotypeLikelihoods> gls(4);
        std::vector<GenotypeAttr> attrs(4);
        std::vector<std::unique_ptr<Line>> lines;
        for (size_t i = 0; i < inputs.size(); ++i) {
            SCOPED_TRACE("input " + std::to_string(i) + " at " + pos);
            const std::string* record = nullptr;
            for (const std::string& l : inputs[i])
                if (l.compare(5, pos.size() + 1, pos + "\t") == 0) record = &l;
            ASSERT_NE(record, nullptr);
            lines.push_back(std::make_unique<Line>(*record));
            // The zeros only satisfy the size check; the real marks need the allele texts and are
            // set in the loop below.
            Event e = eventOf(*lines.back(), std::vector<int>(altCount(*lines.back()), 0));
            bool hasNonRef = false;
            for (Allele& x : e.alts) {
                const std::string text = alleleToString(x);
                x.mark = 0;
                hasNonRef |= text == "<NON_REF>";
                for (size_t m = 1; m < ours.size(); ++m)
                    if (theirs[static_cast<size_t>(ours[m])] == text) x.mark = static_cast<int>(m);
            }
            std::vector<int> map(ours.size()), scratch;
            Jointcall::Engine::mergeGenotypes(e, {static_cast<int>(2 * i), static_cast<int>(2 * i + 1)}, map, scratch,
                                              gls, attrs, "Jointcall");
            // Their index of the allele standing in for one the input lacks.
            const int standIn = hasNonRef ? theirNonRef : 0;
            auto present = [&](int their) {
                for (const Allele& x : e.alts)
                    if (alleleToString(x) == theirs[static_cast<size_t>(their)]) return true;
                // The REF is not in the ALT list but every input has it, so it must not be
                // replaced.
                return their == 0;
            };
            for (size_t s = 2 * i; s < 2 * i + 2; ++s) {
                const std::vector<int> pl = plOf(gls[s]);
                // Has to stop the test on a wrong size, because the loops below index `pl` without
                // a check.
                ASSERT_EQ(pl.size(), ours.size() * (ours.size() + 1) / 2);
                for (size_t y = 0; y < ours.size(); ++y)
                    for (size_t x = 0; x <= y; ++x) {
                        int tx = ours[x], ty = ours[y];
                        std::string v = value(s, "PL", gtIndex(tx, ty));
                        if (v != ".") {
                            EXPECT_EQ(std::to_string(pl[y * (y + 1) / 2 + x]), v)
                                << "sample " << s << " " << x << "/" << y;
                            ++equal;
                            continue;
                        }
                        if (!present(tx)) tx = standIn;
                        if (!present(ty)) ty = standIn;
                        // The second lookup must find a number. If it gives "." again the
                        // comparison fails, since a number turned into text is never a dot.
                        v = value(s, "PL", gtIndex(tx, ty));
                        EXPECT_EQ(std::to_string(pl[y * (y + 1) / 2 + x]), v) << "sample " << s << " " << x << "/" << y;
                        ++traced;
                    }
                // The same two steps for AD, with one value per allele, the REF at m = 0 included.
                for (size_t m = 0; m < ours.size(); ++m) {
                    int t = ours[m];
                    std::string v = value(s, "AD", static_cast<size_t>(t));
                    if (v == ".") {
                        if (!present(t)) t = standIn;
                        v = value(s, "AD", static_cast<size_t>(t));
                        ++traced;
                    } else {
                        ++equal;
                    }
                    ASSERT_FALSE(attrs[s].ad.empty()) << "sample " << s;
                    EXPECT_EQ(std::to_string(attrs[s].ad[m]), v) << "sample " << s << " AD " << m;
                }
            }
        }
    }
    // Both kinds of comparison took place.
    EXPECT_GT(equal, 20);
    EXPECT_GT(traced, 10);
}

}  // namespace

}  // namespace JointcallMerge_test
