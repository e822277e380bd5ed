// ActiveRegionTrimmer: the trimmed active region and the padded region that
// the events of a region's haplotypes call for, and the haplotypes cut to
// the padded span. Haplotypes are described by their edits of one fixed
// reference; the expected bases of every cut are rebuilt from those edits,
// apart from the code under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/ActiveRegionTrimmer.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"

namespace ActiveRegionTrimmer_test {

namespace {

// Loci are half open: offset 200 of the reference is the locus 1200-1201, and the text
// chr1:1180-1221 means 41 bases, from 1180 to 1220.
constexpr int kRefStart = 1000;
const char kContig[] = "chr1";

// Edits of the reference that make a haplotype, joined by '+' (positions
// relative to the reference start): "ref"; "snp:P" (the base at P becomes
// 'G'); "del:P:L"; "ins:P:SEQ" (SEQ before P); "lclip:P:N" (the haplotype
// starts at P behind N clipped 'T's); "tclip:P:N" (it ends at P, followed
// by N clipped 'T's); "span:A:B" (it covers [A, B) only).
struct Edits {
    bool isRef = false;
    int start = 0, end = 0;
    int leadClip = 0, tailClip = 0;
    std::vector<int> snps;
    std::vector<std::pair<int, int>> dels;
    std::vector<std::pair<int, std::string>> inss;

    // Edits are read from left to right, and a later word overwrites the start or end set by an
    // earlier one; without such a word the haplotype covers the whole reference. An unknown word
    // is passed over silently, so a misspelt edit leaves the haplotype unchanged.
    Edits(const std::string& spec, int refLength) : end(refLength) {
        std::istringstream in(spec);
        for (std::string edit; std::getline(in, edit, '+');) {
            std::vector<std::string> f;
            std::istringstream parts(edit);
            for (std::string p; std::getline(parts, p, ':');) f.push_back(p);
            if (f[0] == "ref") isRef = true;
            if (f[0] == "snp") snps.push_back(std::stoi(f[1]));
            if (f[0] == "del") dels.push_back({std::stoi(f[1]), std::stoi(f[2])});
            if (f[0] == "ins") inss.push_back({std::stoi(f[1]), f[2]});
            if (f[0] == "lclip") start = std::stoi(f[1]), leadClip = std::stoi(f[2]);
            if (f[0] == "tclip") end = std::stoi(f[1]), tailClip = std::stoi(f[2]);
            if (f[0] == "span") start = std::stoi(f[1]), end = std::stoi(f[2]);
        }
    }

    bool deleted(int p) const {
        for (auto [at, len] : dels)
            if (p >= at && p < at + len) return true;
        return false;
    }
    const std::string* insertedBefore(int p) const {
        for (const auto& [at, seq] : inss)
            if (at == p) return &seq;
        return nullptr;
    }
    // Where the reference itself has G the edit writes C, so that a SNP always differs from the
    // reference, as the random references need.
    char base(const std::string& ref, int p) const {
        for (int s : snps)
            if (s == p) return ref[size_t(p)] == 'G' ? 'C' : 'G';
        return ref[size_t(p)];
    }

    // The haplotype's bases over the reference window [ws, we): its clips
    // only where the window reaches its ends, an insertion only inside.
    std::string windowBases(const std::string& ref, int ws, int we) const {
        std::string s;
        if (ws == start) s.append(size_t(leadClip), 'T');
        for (int p = ws; p < we; ++p) {
            // An insertion sits before p, so at the window's first position it lies outside the
            // window and is left out. For ins:135:CC the window from 135 has no CC, while the one
            // from 134 has it between bases 134 and 135.
            if (const std::string* ins = insertedBefore(p); ins && p > ws) s += *ins;
            if (!deleted(p)) s += base(ref, p);
        }
        if (we == end) s.append(size_t(tailClip), 'T');
        return s;
    }

    // Walks the reference one base at a time to build the cigar, then takes the bases from
    // windowBases over the same span. An insertion must lie after start: the cigar loop would
    // record one at start, while windowBases skips it, and the two lengths would differ.
    std::unique_ptr<Haplotype> make(const std::string& ref, double score) const {
        Cigar cigar;
        if (leadClip) appendCigarElement(cigar, uint32_t(leadClip), kCigarSoftClip);
        for (int p = start; p < end; ++p) {
            if (const std::string* ins = insertedBefore(p)) appendCigarElement(cigar, uint32_t(ins->size()), kCigarIns);
            appendCigarElement(cigar, 1, deleted(p) ? kCigarDel : kCigarMatch);
        }
        if (tailClip) appendCigarElement(cigar, uint32_t(tailClip), kCigarSoftClip);
        const std::string bases = windowBases(ref, start, end);
        auto h = std::make_unique<Haplotype>();
        h->setBases(bases.c_str(), bases.size());
        // Clipped bases take no room on the reference, so lclip:300:3 starts at 1300 although
        // three bases of the haplotype come before that point.
        h->genomeLoc = GenomeLoc{kRefStart + start, kRefStart + end, kContig};
        h->cigar = cigar;
        h->isRef = isRef;
        h->score = score;
        return h;
    }
};

// A fixed reference of 400 bases; the SNP positions of the table hold 'A',
// so a SNP haplotype ('G') sorts after the reference.
std::string tableReference() {
    std::mt19937 rng(1234);
    std::string s;
    for (int i = 0; i < 400; ++i) s += "ACGT"[rng() % 4];
    // A row whose expected order rests on a SNP sorting after the reference needs its position in
    // this list. The bases come straight from rng() % 4, and mt19937 yields the same numbers with
    // each standard library, so the reference never varies.
    for (int p : {155, 200, 245, 300}) s[size_t(p)] = 'A';
    return s;
}

// Rows are filled by position, so a row that sets a late field has to spell out the defaults
// before it. rs and re are absolute, with the reference beginning at 1000, whereas positions
// inside the edits are relative.
struct TrimRow {
    const char* label;
    std::vector<std::string> haps;
    int rs, re;
    const char* active;  // "untouched": the outputs keep what they held
    const char* padded;
    // The edits here must repeat an entry of haps letter for letter, as the test looks up the
    // source haplotype by this text without a bound on the search.
    std::vector<std::string> trimmed;  // "<edits> <locus> <cigar>", in output order
    int maxSpanPadding = 25;
    bool protectIndelEdges = false;
    bool widenByDeletions = false;
    bool callableOnly = false;
    int maxPadding = 100;
    const char* given = nullptr;  // edits whose events are handed in as given events
    bool simple = false;          // trimActiveRegionSimple
};

std::string describe(const GenomeLoc& loc) { return loc.toString(); }

// How the loci arise, for snp:155 in region 1150-1250: the event 1155-1156 with 20 bases on either
// side spans 1135-1176, and its overlap with the region is the active region 1150-1176. The gaps
// between the two are 15 and 0; the larger is applied on both sides, which gives the padded region
// 1135-1191.
TEST(ActiveRegionTrimmer, Table) {
    const std::string ref = tableReference();
    const TrimRow rows[] = {
        {"no events", {"ref"}, 1150, 1250, "untouched", "untouched", {}},
        {"the simple form passes no given events",
         {"ref"},
         1150,
         1250,
         "untouched",
         "untouched",
         {},
         25,
         false,
         false,
         false,
         100,
         "snp:200",
         true},
        {"a given event alone",
         {"ref"},
         1150,
         1250,
         "chr1:1180-1221",
         "chr1:1180-1221",
         {"ref chr1:1180-1221 41M"},
         25,
         false,
         false,
         false,
         100,
         "snp:200"},
        {"SNPs only: padding 20; a haplotype outside the cut span dropped",
         {"ref", "snp:200", "lclip:300:3"},
         1150,
         1250,
         "chr1:1180-1221",
         "chr1:1180-1221",
         {"ref chr1:1180-1221 41M", "snp:200 chr1:1180-1221 41M"}},
        {"an indel: padding 150, held to the region's max span",
         {"ref", "del:200:2"},
         1150,
         1250,
         "chr1:1150-1250",
         "chr1:1125-1275",
         {"del:200:2 chr1:1125-1275 75M2D73M", "ref chr1:1125-1275 150M"}},
        {"an indel: padding 150 within a wide max span",
         {"ref", "del:200:2"},
         1150,
         1250,
         "chr1:1150-1250",
         "chr1:1048-1352",
         {"del:200:2 chr1:1048-1352 152M2D150M", "ref chr1:1048-1352 304M"},
         300,
         false,
         false,
         false,
         200},
        {"callableOnly: the region cut to the events, padding capped at maxPadding",
         {"ref", "del:200:2"},
         1150,
         1250,
         "chr1:1199-1202",
         "chr1:1099-1302",
         {"del:200:2 chr1:1099-1302 101M2D100M", "ref chr1:1099-1302 203M"},
         300,
         false,
         false,
         true},
        {"the padded region never leaves the reference haplotype",
         {"ref", "del:30:2"},
         1010,
         1060,
         "chr1:1029-1032",
         "chr1:1000-1132",
         {"del:30:2 chr1:1000-1132 30M2D100M", "ref chr1:1000-1132 132M"},
         300,
         false,
         false,
         true},
        {"events outside the region: the region with SNP padding; equal cuts kept once, the first",
         {"ref", "snp:300", "del:320:2"},
         1150,
         1250,
         "chr1:1150-1250",
         "chr1:1130-1270",
         {"ref chr1:1130-1270 140M"}},
        {"without protectIndelEdges the padded stop ends next to a deletion",
         {"ref", "snp:200", "del:222:2"},
         1150,
         1210,
         "chr1:1180-1210",
         "chr1:1169-1221",
         {"ref chr1:1169-1221 52M", "snp:200 chr1:1169-1221 52M"}},
        {"protectIndelEdges moves the padded stop past the deletion",
         {"ref", "snp:200", "del:222:2"},
         1150,
         1210,
         "chr1:1180-1210",
         "chr1:1169-1226",
         {"del:222:2 chr1:1169-1226 53M2D2M", "ref chr1:1169-1226 57M", "snp:200 chr1:1169-1226 57M"},
         25,
         true},
        {"protectIndelEdges moves the padded start below a deletion",
         {"ref", "snp:155", "del:134:2"},
         1150,
         1250,
         "chr1:1150-1176",
         "chr1:1131-1191",
         {"del:134:2 chr1:1131-1191 3M2D55M", "ref chr1:1131-1191 60M", "snp:155 chr1:1131-1191 60M"},
         25,
         true},
        {"widenByDeletions off",
         {"ref", "del:200:10"},
         1150,
         1250,
         "chr1:1150-1250",
         "chr1:1125-1275",
         {"del:200:10 chr1:1125-1275 75M10D65M", "ref chr1:1125-1275 150M"}},
        {"widenByDeletions: the cut widened by the deleted length, the regions not",
         {"ref", "del:200:10"},
         1150,
         1250,
         "chr1:1150-1250",
         "chr1:1125-1275",
         {"del:200:10 chr1:1114-1286 86M10D76M", "ref chr1:1114-1286 172M"},
         25,
         false,
         true},
        {"widenByDeletions: a deletion outside the padded region counts against its haplotype",
         {"ref", "del:200:10+del:350:3", "del:220:5"},
         1150,
         1250,
         "chr1:1150-1250",
         "chr1:1125-1275",
         {"del:200:10+del:350:3 chr1:1119-1281 81M10D71M", "del:220:5 chr1:1119-1281 101M5D56M",
          "ref chr1:1119-1281 162M"},
         25,
         false,
         true},
        {"a cut that begins with an insertion is dropped; a leading clip kept only at the first position",
         {"ref", "snp:155", "ins:135:CC+snp:140", "lclip:135:3", "lclip:100:3"},
         1150,
         1250,
         "chr1:1150-1176",
         "chr1:1135-1191",
         {"ref chr1:1135-1191 56M", "snp:155 chr1:1135-1191 56M", "lclip:135:3 chr1:1135-1191 3S56M"}},
        {"a cut that ends with a deletion is dropped; a trailing clip reached is kept",
         {"ref", "snp:245", "del:265:3", "tclip:266:4"},
         1150,
         1250,
         "chr1:1225-1250",
         "chr1:1209-1266",
         {"ref chr1:1209-1266 57M", "snp:245 chr1:1209-1266 57M", "tclip:266:4 chr1:1209-1266 57M4S"}},
    };
    const GenomeLoc refLoc{kRefStart, kRefStart + int32_t(ref.size()), kContig};
    const Haplotype refHap = Haplotype::reference(ref.c_str(), ref.size(), refLoc);
    for (const TrimRow& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<std::unique_ptr<Haplotype>> owned;
        std::vector<const Haplotype*> haps;
        for (size_t i = 0; i < row.haps.size(); ++i) {
            // Multiples of 0.25 are exact in binary and differ between sources, so the score of a
            // cut tells which haplotype it came from and can be compared without a tolerance.
            owned.push_back(Edits(row.haps[i], int(ref.size())).make(ref, 0.25 * double(i + 1)));
            haps.push_back(owned.back().get());
        }
        std::unique_ptr<Haplotype> givenHap;
        std::vector<Event> given;
        if (row.given) {
            // The given events come from a haplotype that is not put into haps, so the trimmer can
            // learn of them through this list alone.
            givenHap = Edits(row.given, int(ref.size())).make(ref, 0);
            givenHap->getEvents(refHap, given);
        }

        ActiveRegionTrimmer trimmer;
        // The paddings for SNPs and indels are left at their defaults, 20 and 150, on which the
        // expected loci are based.
        trimmer.maxSpanPadding = row.maxSpanPadding;
        trimmer.protectIndelEdges = row.protectIndelEdges;
        trimmer.widenByDeletions = row.widenByDeletions;
        const GenomeLoc untouched{-7, -3, "untouched"};
        GenomeLoc active = untouched, padded = untouched;
        std::vector<std::unique_ptr<Haplotype>> trimmed;
        const GenomeLoc region{row.rs, row.re, kContig};
        // The simple form has no parameter for given events; the row that uses it names snp:200 as
        // given and still expects untouched outputs.
        if (row.simple)
            trimmer.trimActiveRegionSimple(region, row.maxPadding, &refHap, haps, active, padded, trimmed,
                                           row.callableOnly, nullptr);
        else
            trimmer.trimActiveRegion(region, row.maxPadding, &refHap, haps, given, active, padded, trimmed,
                                     row.callableOnly, nullptr);

        const bool keep = std::string(row.active) == "untouched";
        EXPECT_EQ(describe(active), keep ? describe(untouched) : row.active);
        EXPECT_EQ(describe(padded), keep ? describe(untouched) : row.padded);
        if (!keep) {
            EXPECT_EQ(active.contig, region.contig);
        }

        std::vector<std::string> got;
        for (const auto& t : trimmed) got.push_back(t->genomeLoc.toString() + " " + t->cigar.toString());
        std::vector<std::string> want;
        for (const std::string& w : row.trimmed) want.push_back(w.substr(w.find(' ') + 1));
        // Order counts: shorter cuts come first, and equal lengths are ordered by their bases. The
        // assertion also stops the test on a different number of cuts, since the loop below uses
        // one index for both lists.
        ASSERT_EQ(got, want);
        for (size_t i = 0; i < trimmed.size(); ++i) {
            const std::string spec = row.trimmed[i].substr(0, row.trimmed[i].find(' '));
            const Edits edits(spec, int(ref.size()));
            const Haplotype& t = *trimmed[i];
            EXPECT_EQ(std::string(t.bases, t.len),
                      edits.windowBases(ref, t.genomeLoc.start - kRefStart, t.genomeLoc.stop - kRefStart))
                << row.trimmed[i];
            EXPECT_EQ(t.isRef, edits.isRef) << row.trimmed[i];
            size_t source = 0;
            while (row.haps[source] != spec) ++source;
            // When several sources give the same cut, the score shows which was kept: with ref,
            // snp:300 and del:320:2 cut to 1130-1270 it is 0.25, that of ref.
            EXPECT_EQ(t.score, 0.25 * double(source + 1)) << row.trimmed[i];
        }
    }
}

// Captures what a trim writes on its debug stream.
struct DebugStream {
    // The order of the members matters: open_memstream stores through the addresses of buf and
    // size, so both have to be initialised before file, or their initialisers would overwrite what
    // it set.
    char* buf = nullptr;
    size_t size = 0;
    FILE* file = open_memstream(&buf, &size);
    std::string text() {
        // buf and size are brought up to date by a flush or a close, and a longer text may move
        // the buffer, so they are read after the flush.
        fflush(file);
        return std::string(buf, size);
    }
    ~DebugStream() {
        // The stream has to be closed first, because closing may still write to the buffer; the
        // memory then belongs to the caller and is freed here.
        fclose(file);
        free(buf);
    }
};

// Traces one deletion through the report. The event 1199-1210 includes the base before the
// deletion and is 11 long; with padding 150 it would reach beyond the region's 25-base margin, so
// the span is held at 1125-1275. The haplotypes are cut 11 bases wider on each side, at 1114-1286.
TEST(ActiveRegionTrimmer, DebugReport) {
    const std::string ref = tableReference();
    const Haplotype refHap =
        Haplotype::reference(ref.c_str(), ref.size(), GenomeLoc{kRefStart, kRefStart + 400, kContig});
    std::unique_ptr<Haplotype> same = Edits("ref", 400).make(ref, 0), del = Edits("del:200:10", 400).make(ref, 3);
    ActiveRegionTrimmer trimmer;
    trimmer.widenByDeletions = true;
    GenomeLoc active, padded;
    std::vector<std::unique_ptr<Haplotype>> trimmed;
    DebugStream debug;
    trimmer.trimActiveRegion(GenomeLoc{1150, 1250, kContig}, 100, &refHap, {same.get(), del.get()}, {}, active, padded,
                             trimmed, false, debug.file);
    ASSERT_EQ(trimmed.size(), 2u);
    const std::string cut = ref.substr(114, 172);
    // The reference cut has 172 bases from offset 114. The deletion takes offsets 200 to 209 out
    // of it, which leaves 86 bases before and 76 after, 162 in all.
    const std::string delBases = ref.substr(114, 86) + ref.substr(210, 76);
    const std::string want =
        "after trimm :\n"
        "callableSpan : chr1:1199-1210\n"
        "padding      : 150\n"
        "maxSpan      : chr1:1125-1275\n"
        "extendedSpan : chr1:1125-1275\n"
        "active region chr1:1150-1250\n"
        "extened active region chr1:1114-1286\n"
        "return extened active region chr1:1125-1275\n"
        "refHaplotype : bases=" +
        cut + ",len=172,GenomeLoc=chr1:1114-1286,isRef=t,score=0*.001,cigar=172M,events=EventMap{}\n" +
        "0 : bases=" + delBases +
        ",len=162,GenomeLoc=chr1:1114-1286,isRef=f,score=0*.001,cigar=86M10D76M,events=EventMap{chr1:1199-1210/" +
        ref[199] + ",}\n" + "1 : bases=" + cut +
        ",len=172,GenomeLoc=chr1:1114-1286,isRef=t,score=0*.001,cigar=172M,events=EventMap{}\n";
    EXPECT_EQ(debug.text(), want);

    // One trimmed haplotype left: no report.
    DebugStream quiet;
    std::vector<std::unique_ptr<Haplotype>> one;
    trimmer.trimActiveRegion(GenomeLoc{1150, 1250, kContig}, 100, &refHap, {same.get()}, {}, active, padded, one, false,
                             quiet.file);
    EXPECT_EQ(one.size(), 0u);  // no events at all
    // Offset 300 lies beyond the padded region 1130-1270, so both haplotypes are cut to the same
    // bases and one of them is dropped. The SNP still counts as an event, which is why there is an
    // output at all.
    std::unique_ptr<Haplotype> snp = Edits("snp:300", 400).make(ref, 0);
    trimmer.trimActiveRegion(GenomeLoc{1150, 1250, kContig}, 100, &refHap, {same.get(), snp.get()}, {}, active, padded,
                             one, false, quiet.file);
    EXPECT_EQ(one.size(), 1u);
    EXPECT_EQ(quiet.text(), "");
}

TEST(ActiveRegionTrimmer, AFailingHaplotypeIsDroppedAndLoggedOnlyWithDebug) {
    const std::string ref = tableReference();
    const Haplotype refHap =
        Haplotype::reference(ref.c_str(), ref.size(), GenomeLoc{kRefStart, kRefStart + 400, kContig});
    std::unique_ptr<Haplotype> same = Edits("ref", 400).make(ref, 0), snp = Edits("snp:200", 400).make(ref, 0);
    // A skip inside the cut span, and a cigar that claims more bases than the
    // haplotype holds.
    const std::string skipBases = ref.substr(0, 180) + ref.substr(185);
    Haplotype skip(skipBases.c_str(), skipBases.size(), same->genomeLoc);
    // A cigar element holds its operator in the low four bits and its length above them. The
    // elements add up to 400 reference bases, and the skip over offsets 180 to 184 begins at the
    // first position of the cut 1180-1221.
    skip.cigar = Cigar{180u << 4 | kCigarMatch, 5u << 4 | kCigarSkip, 215u << 4 | kCigarMatch};
    // The bases end at offset 190, inside the cut, while the cigar still promises 400.
    Haplotype shortBases(ref.c_str(), 190, same->genomeLoc);
    shortBases.cigar = same->cigar;
    // A failing haplotype stands between the two good ones, so the test also shows that the trim
    // goes on after an error.
    const std::vector<const Haplotype*> haps{same.get(), &skip, snp.get(), &shortBases};

    for (bool withDebug : {false, true}) {
        SCOPED_TRACE(withDebug ? "with debug" : "without debug");
        ActiveRegionTrimmer trimmer;
        GenomeLoc active, padded;
        std::vector<std::unique_ptr<Haplotype>> trimmed;
        DebugStream debug;
        testing::internal::CaptureStderr();
        trimmer.trimActiveRegion(GenomeLoc{1150, 1250, kContig}, 100, &refHap, haps, {}, active, padded, trimmed, false,
                                 withDebug ? debug.file : nullptr);
        // The capture is ended before the assertions that follow, since a failed ASSERT leaves the
        // test at once and would keep stderr redirected.
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(trimmed.size(), 2u);
        EXPECT_TRUE(trimmed[0]->isRef);
        EXPECT_EQ(trimmed[1]->genomeLoc.toString() + " " + trimmed[1]->cigar.toString(), "chr1:1180-1221 41M");
        if (withDebug) {
            EXPECT_NE(err.find(" Trimmer ERROR:Unsupported cigar operator in trimCigar\n"), std::string::npos) << err;
            EXPECT_NE(err.find(" Trimmer ERROR:haplotype cigar runs past its bases\n"), std::string::npos) << err;
            EXPECT_NE(debug.text(), "");
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

// Random haplotype sets: every cut owns its bases (they outlive the input
// haplotypes), spans its locus with its cigar, matches the bases rebuilt
// from its edits, and the output is distinct and shortest first. Run under
// AddressSanitizer, a borrowed or short copy would be caught here.
TEST(ActiveRegionTrimmer, RandomHaplotypeSets) {
    std::mt19937 rng(99);
    // Both bounds are inclusive. How the distribution maps the generator's numbers is up to the
    // standard library, so the random cases can differ between platforms, and the counts checked
    // at the end are loose minimums.
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // These counts guard against a run that passes because hardly anything was checked.
    int cuts = 0, checkedComplete = 0, withEvents = 0;
    for (int iter = 0; iter < 400; ++iter) {
        const int n = pick(150, 500);
        std::string ref;
        for (int i = 0; i < n; ++i) ref += "ACGT"[pick(0, 3)];
        std::string contig = "chrR" + std::to_string(iter);
        const GenomeLoc refLoc{kRefStart, kRefStart + n, contig.c_str()};
        const Haplotype refHap = Haplotype::reference(ref.c_str(), ref.size(), refLoc);

        std::vector<std::string> specs{"ref"};
        for (int h = pick(1, 10); h > 0; --h) {
            const int start = pick(0, 1) ? 0 : pick(0, 40), end = pick(0, 1) ? n : n - pick(0, 40);
            std::string spec = "span:" + std::to_string(start) + ":" + std::to_string(end);
            // lclip sets the start as well as the number of clipped bases, so it repeats the start
            // chosen for span; tclip does the same with the end.
            if (pick(0, 3) == 0) spec += "+lclip:" + std::to_string(start) + ":" + std::to_string(pick(1, 5));
            if (pick(0, 3) == 0) spec += "+tclip:" + std::to_string(end) + ":" + std::to_string(pick(1, 5));
            // Edits begin at least 2 bases after start and at least 11 before end, and a deletion
            // is at most 6 long, so no edit touches the haplotype's edges. The step of 4 or more
            // leaves unedited bases between two edits.
            for (int p = start + pick(2, 40); p < end - 10; p += pick(4, 60)) {
                switch (pick(0, 2)) {
                    case 0:
                        spec += "+snp:" + std::to_string(p);
                        break;
                    case 1: {
                        const int len = pick(1, 6);
                        spec += "+del:" + std::to_string(p) + ":" + std::to_string(len);
                        p += len;
                        break;
                    }
                    default:
                        spec += "+ins:" + std::to_string(p) + ":" + std::string(size_t(pick(1, 5)), "ACGT"[pick(0, 3)]);
                }
            }
            specs.push_back(spec);
        }
        std::vector<Edits> edits;
        std::vector<std::unique_ptr<Haplotype>> owned;
        std::vector<const Haplotype*> haps;
        for (const std::string& s : specs) {
            edits.emplace_back(s, n);
            owned.push_back(edits.back().make(ref, double(haps.size())));
            haps.push_back(owned.back().get());
        }

        ActiveRegionTrimmer trimmer;
        trimmer.indelPadding = pick(0, 200);
        trimmer.snpPadding = pick(0, 60);
        trimmer.maxSpanPadding = pick(0, 300);
        trimmer.protectIndelEdges = pick(0, 1);
        trimmer.widenByDeletions = pick(0, 1);
        // The region may start up to 20 bases before the reference and may run past its end, which
        // puts the clamping of the padded region to the test.
        const int rs = kRefStart + pick(-20, n - 10);
        const GenomeLoc region{rs, rs + pick(1, 200), contig.c_str()};
        // Written only when there are events; then never negative.
        GenomeLoc active{-1, -1, contig.c_str()}, padded{-1, -1, contig.c_str()};
        std::vector<std::unique_ptr<Haplotype>> trimmed;
        trimmer.trimActiveRegion(region, pick(0, 150), &refHap, haps, {}, active, padded, trimmed, pick(0, 1), nullptr);
        owned.clear();  // the cuts must not borrow from their sources

        const std::string label = "iter " + std::to_string(iter);
        // The marker is still there when the trimmer found no events; then there must be no cuts
        // either.
        if (padded.start == -1) {
            EXPECT_TRUE(trimmed.empty()) << label;
            continue;
        }
        ++withEvents;
        EXPECT_GE(padded.start, kRefStart) << label;
        EXPECT_LE(padded.stop, kRefStart + n) << label;
        EXPECT_GE(active.start, region.start) << label;
        EXPECT_LE(active.stop, region.stop) << label;
        std::vector<std::string> cutBases;
        for (size_t i = 0; i < trimmed.size(); ++i) {
            const Haplotype& t = *trimmed[i];
            ++cuts;
            ASSERT_NE(t.ownedBases, nullptr) << label;
            EXPECT_EQ(t.bases, t.ownedBases.get()) << label;
            // strlen agrees with len only if a zero byte follows directly after the last base and
            // none comes earlier.
            EXPECT_EQ(strlen(t.bases), t.len) << label;
            EXPECT_EQ(t.genomeLoc.contig, region.contig) << label;
            // Clips and insertions count towards the read length but not the reference length:
            // 3S56M spans 56 reference positions and holds 59 bases.
            EXPECT_EQ(t.cigar.getReferenceLength(), t.genomeLoc.stop - t.genomeLoc.start) << label;
            EXPECT_EQ(uint64_t(t.cigar.getReadLength()), t.len) << label;
            const uint32_t first = Cigar::op(t.cigar.front()), last = Cigar::op(t.cigar.back());
            EXPECT_TRUE(first != kCigarIns && first != kCigarDel && last != kCigarIns && last != kCigarDel) << label;
            // A strict order between neighbours proves both claims at once: of two equal cuts side
            // by side, neither would be less than the other.
            if (i > 0) {
                EXPECT_TRUE(HaplotypeLess()(trimmed[i - 1].get(), &t)) << label << " order or duplicate";
            }
            // Some source haplotype gives exactly these bases over this locus.
            bool found = false;
            for (const Edits& e : edits) {
                const int ws = t.genomeLoc.start - kRefStart, we = t.genomeLoc.stop - kRefStart;
                if (ws >= e.start && we <= e.end && e.windowBases(ref, ws, we) == std::string(t.bases, t.len))
                    found = true;
            }
            EXPECT_TRUE(found) << label << " " << t.toString(false);
            cutBases.emplace_back(t.bases, t.len);
        }
        // Without widening the cut span is the padded region: every source
        // whose cut has no indel at either edge is among the outputs.
        if (trimmer.widenByDeletions || trimmed.empty()) continue;
        for (const Edits& e : edits) {
            const int ws = std::max(padded.start - kRefStart, e.start), we = std::min(padded.stop - kRefStart, e.end);
            // A window that begins or ends in a deletion, or begins at an insertion inside the
            // haplotype, would give a cut with an indel at its edge, which the trimmer drops. The
            // end is exclusive, so the last position covered is we - 1.
            if (ws >= we || e.deleted(ws) || e.deleted(we - 1) || (ws > e.start && e.insertedBefore(ws))) continue;
            ++checkedComplete;
            // Bases are looked up rather than cuts counted, because sources with the same cut
            // share a single output.
            EXPECT_NE(std::find(cutBases.begin(), cutBases.end(), e.windowBases(ref, ws, we)), cutBases.end())
                << label << " lost a cut over [" << ws << ", " << we << ")";
        }
    }
    EXPECT_GT(withEvents, 300);
    EXPECT_GT(cuts, 500);
    EXPECT_GT(checkedComplete, 300);
}

}  // namespace

}  // namespace ActiveRegionTrimmer_test
