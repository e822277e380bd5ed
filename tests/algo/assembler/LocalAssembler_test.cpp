// The read-threading assembler end to end: over a dwgsim simulation it finds
// every true haplotype of each region, and their events are those of the
// truth after bcftools norm (compared with bcftools isec); the retry
// schedule of k-mer sizes and the graph statuses as tables; haplotype
// finding (duplicates, the batch threshold, the shortest span); the timers,
// the logged errors and the debug graph files; and regions assembled on
// eight pool threads at once.
#include "algo/assembler/LocalAssembler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "AssemblerLogCapture.h"
#include "SamFixture.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/ReadThreading.h"
#include "base/Logger.h"
#include "base/ProfileTimer.h"
#include "base/coop/thread_coop.h"
#include "support/TestSupport.h"

namespace LocalAssembler_test {

using olvex::test::CaptureAssemblerLog;
using olvex::test::CapturingEngine;
using olvex::test::dataPath;
using olvex::test::readFile;
using olvex::test::runOk;
using olvex::test::SamFixture;
using olvex::test::TempDir;
using olvex::test::writeFile;

namespace {

// The smaller size, 10, is also what assembleRegion passes to addReads. Assemblers keep a pointer
// to this vector and not a copy of their own making, so it has static lifetime.
const std::vector<int> kSizes = {10, 25};

// Joins the sequence lines without their line breaks, so an index into the result is a 0-based
// position on the contig. Records are not kept apart: a second one would simply be appended, so
// the file must hold a single contig.
std::string fastaSequence(const std::string& path) {
    std::istringstream in(readFile(path));
    std::string seq;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '>') seq += line;
    return seq;
}

// The simulation: contig chrS, its truth and its reads.
struct Simulation {
    std::string contig = fastaSequence(dataPath("assembler/dwgsim/ref.fa"));
    struct Variant {
        long pos;  // 1-based
        std::string ref, alt;
        int phase;  // 1 or 2: one haplotype; 3: both
    };
    // In file order. trueHaplotypes walks this list once from left to right and the cluster search
    // compares neighbours, so both rely on ascending positions.
    std::vector<Variant> truth;
    // Kept line by line so that the test can put the same header on both VCF files it hands to
    // bcftools.
    std::string truthHeader;

    // Reads columns by index: POS is f[1], REF f[3], ALT f[4] and INFO f[7]. A record with fewer
    // than eight columns would be read past the end of f.
    Simulation() {
        std::istringstream in(readFile(dataPath("assembler/dwgsim/sim.mutations.vcf")));
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            if (line[0] == '#') {
                truthHeader += line + "\n";
                continue;
            }
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string c; std::getline(fields, c, '\t');) f.push_back(c);
            const size_t pl = f[7].find("pl=");
            // The phase is the single digit after "pl=" in INFO, hence the offset of 3 and the
            // length of 1: "pl=3" gives 3, a variant on both haplotypes.
            truth.push_back({std::stol(f[1]), f[3], f[4], std::stoi(f[7].substr(pl + 3, 1))});
        }
    }

    // The two haplotypes of [beg, end): the reference with the variants of
    // each phase applied.
    std::vector<std::string> trueHaplotypes(int32_t beg, int32_t end) const {
        std::vector<std::string> haps;
        for (int phase : {1, 2}) {
            std::string hap;
            // Everything before `at` is already in hap, either copied or replaced by an alternate
            // allele.
            long at = beg;  // 0-based, next reference base to copy
            for (const Variant& v : truth) {
                const long p = v.pos - 1;
                // A variant belongs to the region by its start alone. One that started inside and
                // reached past `end` would leave `at` beyond `end`, so the regions must keep their
                // variants well inside.
                if (p < beg || p >= end || !(v.phase == phase || v.phase == 3)) continue;
                // Needs p >= at, thus sorted variants that do not overlap within a phase; a
                // negative difference would turn into a huge size_t.
                hap += contig.substr(size_t(at), size_t(p - at));
                hap += v.alt;
                // Skips the replaced reference bases. For AC to A at position 101, p is 100: the
                // copy stops before index 100, A is appended and copying resumes at 102, so the C
                // is gone.
                at = p + long(v.ref.size());
            }
            hap += contig.substr(size_t(at), size_t(end - at));
            haps.push_back(hap);
        }
        return haps;
    }
};

// Parsed at the first call and then shared by the tests. It lives to the end of the program, so
// references into its contig and truth stay valid.
const Simulation& simulation() {
    static const Simulation s;
    return s;
}

// The reads of one region as the callers hand them over: window clips of
// the reads over the region, mates linked.
struct RegionReads {
    // Declared before clips because members are initialised in declaration order and clips are
    // made from sam.
    SamFixture sam;
    std::vector<ReadClip> clips;
    // The region is 0-based and half-open while samtools takes 1-based inclusive ends, so only the
    // start is shifted: 250 to 700 becomes chrS:251-700. The header is asked for with -h so that
    // the text parses as a complete SAM file.
    RegionReads(int32_t beg, int32_t end)
        : sam(SamFixture::fromText(runOk({"samtools", "view", "-h", "--no-PG", dataPath("assembler/dwgsim/sim.bam"),
                                          "chrS:" + std::to_string(beg + 1) + "-" + std::to_string(end)}))),
          clips(sam.clips({""}, Locus(beg), Locus(end))) {}
};

// One region assembled as a caller does it.
struct Assembled {
    std::vector<std::string> haplotypes;  // "bases cigar score", in the set's order
    AssemblyResultSet set;
};

// `contigName` outlives the set: its haplotypes' loci point at it.
void assembleRegion(const char* contigName, const std::string& contig, int32_t beg, int32_t end,
                    const std::vector<ReadClip>& clips, AssemblyResultSet& set, int debugFlags = 0,
                    bool debug = false) {
    // Takes the 0-based half-open ends unchanged, so an event's position on the contig needs no
    // shift by `beg` later on.
    const GenomeLoc loc{beg, end, contigName};
    const Haplotype ref = Haplotype::reference(contig.c_str() + beg, size_t(end - beg), loc);
    HCLocalAssembler assembler;
    assembler.kmerSizes = &kSizes;
    assembler.minBaseQuality = 10;
    auto list = assembler.addReads(clips, &ref, {}, nullptr, kSizes.front());
    assembler.pruneFactor = 2;
    assembler.debugFlags = debugFlags;
    assembler.debug = debug;
    // The set receives the result, the reference haplotype included. Callers pass an empty set per
    // region, which is what lets two runs be compared as a whole.
    assembler.runLocalAssembly(*list, &ref, set);
}

// One line per haplotype in the set's own order, so comparing two results also compares the order.
// std::to_string prints six decimals, which is the precision to which scores are compared.
std::vector<std::string> describe(const AssemblyResultSet& set) {
    std::vector<std::string> out;
    for (const auto& h : set.haplotypeList)
        out.push_back(std::string(h->bases) + " " + h->cigar.toString() + " " + std::to_string(h->score) + " " +
                      h->genomeLoc.toString());
    return out;
}

// Regions of 300 to 600 bases with every variant 30 bases or more inside,
// and one without variants.
const std::vector<std::pair<int32_t, int32_t>> kRegions = {{250, 700},   {820, 1280},  {1340, 1700}, {2080, 2480},
                                                           {2650, 3200}, {3600, 3950}, {4380, 4680}, {5000, 5400}};

// Expects a 1-based position, so callers holding a 0-based locus add one. ID, QUAL, FILTER and
// INFO are left as dots, which makes two records equal exactly when contig, position and alleles
// are.
std::string vcfLine(const std::string& contig, long pos, const std::string& ref, const std::string& alt) {
    return contig + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t.\t.\t.";
}

// Sorts the records as text, so two files compare equal whatever their record order; the header,
// to which bcftools may add lines, is left out.
std::vector<std::string> bodyLines(const std::string& vcf) {
    std::vector<std::string> lines;
    for (const std::string& l : olvex::test::splitLines(vcf))
        if (!l.empty() && l[0] != '#') lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Works in two stages. Each region is assembled and its true haplotypes are looked up by their
// bases, which collects their events; then the events of all regions go to bcftools as one VCF
// file and are compared with the simulated variants of the same regions.
TEST(LocalAssembler, SimulatedRegionsGiveTheTrueHaplotypesWithTheirNormalisedEvents) {
    ASSERT_TRUE(olvex::test::requireProgram("samtools"));
    ASSERT_TRUE(olvex::test::requireProgram("bcftools"));
    const Simulation& sim = simulation();
    // A set, because a variant of phase 3 sits on both true haplotypes and its event is reported
    // by each of them, yet it must be written once.
    std::set<std::string> ours;
    for (const auto& [beg, end] : kRegions) {
        SCOPED_TRACE("chrS:" + std::to_string(beg) + "-" + std::to_string(end));
        RegionReads reads(beg, end);
        // Guards against a region query that returns next to nothing, in which case a missing
        // haplotype would say little about the assembler.
        ASSERT_GT(reads.clips.size(), 100u);
        AssemblyResultSet set;
        assembleRegion("chrS", sim.contig, beg, end, reads.clips, set);
        const Haplotype& ref = *set.refHaplotype;
        ASSERT_EQ(set.haplotypeList.front().get(), &ref);
        // Holds bare pointers into the set, so it must not be used after the set of this region is
        // gone.
        std::map<std::string, const Haplotype*> byBases;
        for (const auto& h : set.haplotypeList) byBases[h->bases] = h.get();
        // The assembler may find more haplotypes than these; the test demands that both true ones
        // are among them, and it takes events from these two alone.
        for (const std::string& truth : sim.trueHaplotypes(beg, end)) {
            auto found = byBases.find(truth);
            ASSERT_NE(found, byBases.end()) << "true haplotype missing: " << truth;
            const Haplotype& h = *found->second;
            // The cigar has to consume the whole region on the reference side and the whole
            // haplotype on the read side, or the events derived from it would be misplaced.
            EXPECT_EQ(h.cigar.getReferenceLength(), end - beg);
            EXPECT_EQ(h.cigar.getReadLength(), int(h.len));
            std::vector<Event> events;
            h.getEvents(ref, events);
            for (const Event& e : events) {
                const size_t s = size_t(e.loc.start);
                // A deletion's reference allele is the stretch from start to stop; other events
                // take the one base at start, which is the replaced base of an SNP or the anchor
                // before an insertion.
                const std::string refAllele = e.type == DELETION
                                                  ? sim.contig.substr(s, size_t(e.loc.stop - e.loc.start))
                                                  : sim.contig.substr(s, 1);
                // Event loci are 0-based and VCF positions 1-based, hence the added one.
                ours.insert(vcfLine("chrS", e.loc.start + 1, refAllele, std::string(e.allele())));
            }
        }
        // Every haplotype carries the region's locus and a cigar over it.
        for (const auto& h : set.haplotypeList) {
            EXPECT_EQ(h->genomeLoc.start, beg);
            EXPECT_EQ(h->cigar.getReferenceLength(), end - beg) << h->toString(false);
        }
    }

    // Variants a few bases apart have more than one spelling of equal
    // haplotype (an SNP beside an insertion may become two insertions that
    // score better); their haplotypes were checked above, and the events
    // of such a cluster are left out of the comparison.
    std::vector<std::pair<long, long>> clusters;  // 1-based, inclusive
    // The gap runs from the first base after a to the start of b. With single-base references at
    // 100 and 104 it is 104 - 101 = 3, below 5, so positions 99 to 110 are left out; with b at 106
    // the gap is 5 and both variants stay in.
    for (size_t i = 1; i < sim.truth.size(); ++i) {
        const Simulation::Variant &a = sim.truth[i - 1], &b = sim.truth[i];
        if (b.pos - (a.pos + long(a.ref.size())) < 5) clusters.emplace_back(a.pos - 1, b.pos + long(b.ref.size()) + 5);
    }
    // Bounds what the exclusion may hide: with more than one cluster the comparison would lose too
    // much of the truth.
    ASSERT_LE(clusters.size(), 1u);
    auto clustered = [&](long pos) {
        return std::any_of(clusters.begin(), clusters.end(),
                           [&](const std::pair<long, long>& c) { return pos >= c.first && pos <= c.second; });
    };
    // Skipping five characters passes "chrS" and its tab, and std::stol stops at the tab after the
    // position. Erasing returns the next iterator, so the loop must not advance in that case.
    for (auto it = ours.begin(); it != ours.end();) it = clustered(std::stol(it->substr(5))) ? ours.erase(it) : ++it;

    TempDir dir;
    const std::string header = simulation().truthHeader;
    std::string truthInRegions = header, oursText = header;
    // The truth goes through the same region and cluster filters as our events. The regions do not
    // overlap, so the inner loop writes a variant at most once.
    for (const Simulation::Variant& v : sim.truth)
        for (const auto& [beg, end] : kRegions)
            if (v.pos - 1 >= beg && v.pos - 1 < end && !clustered(v.pos))
                truthInRegions += vcfLine("chrS", v.pos, v.ref, v.alt) + "\n";
    // The set orders its lines as text, where position 1000 comes before 300. The VCF needs
    // numeric order, since bcftools index refuses unsorted positions.
    std::vector<std::string> sorted(ours.begin(), ours.end());
    std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
        return std::stol(a.substr(5)) < std::stol(b.substr(5));
    });
    for (const std::string& l : sorted) oursText += l + "\n";
    writeFile(dir.file("truth.vcf"), truthInRegions);
    writeFile(dir.file("ours.vcf"), oursText);
    const std::string fa = dataPath("assembler/dwgsim/ref.fa");
    for (const char* name : {"truth", "ours"}) {
        const std::string in = dir.file(std::string(name) + ".vcf"), out = dir.file(std::string(name) + ".norm.vcf.gz");
        // Written as compressed VCF because bcftools isec needs indexed input, and an index needs
        // the compressed form.
        runOk({"bcftools", "norm", "--no-version", "-f", fa, "-Oz", "-o", out, in});
        runOk({"bcftools", "index", "-f", out});
    }
    // Our events already sit where bcftools norm puts them.
    EXPECT_EQ(bodyLines(runOk({"bcftools", "view", "-H", dir.file("ours.norm.vcf.gz")})), bodyLines(oursText));
    // Keeps the comparison below from passing on an almost empty list.
    EXPECT_GE(sorted.size(), 20u);
    // The pattern 10 selects records in the truth alone and 01 those in ours alone. With -c none
    // records match only if their alleles are the same, so an equal position is not enough. Joined
    // output that is empty means that the two files hold the same variants.
    const std::string differences =
        runOk(
            {"bcftools", "isec", "-n~10", "-c", "none", dir.file("truth.norm.vcf.gz"), dir.file("ours.norm.vcf.gz")}) +
        runOk({"bcftools", "isec", "-n~01", "-c", "none", dir.file("truth.norm.vcf.gz"), dir.file("ours.norm.vcf.gz")});
    EXPECT_EQ(differences, "");
}

// Records every k-mer size tried, then assembles it.
class WatchedAssembler : public HCLocalAssembler {
public:
    // Overrides the step that runLocalAssembly calls for a size, so the retry schedule can be
    // observed without changing it: the arguments and the result pass through untouched.
    std::unique_ptr<GraphAssemblyResult> assembleOneKmerSize(const GRAPH::ReadSequenceList& list, const Haplotype* ref,
                                                             int k, bool allowLowComplexity,
                                                             bool allowRepeats) override {
        // Recorded before the call, so a size that throws would still show up here, though without
        // an entry in statuses.
        tried.emplace_back(k, allowLowComplexity, allowRepeats);
        auto r = HCLocalAssembler::assembleOneKmerSize(list, ref, k, allowLowComplexity, allowRepeats);
        // The result is a null pointer for a rejected size and carries no status, so -1 stands in
        // for it.
        statuses.push_back(r ? r->status : -1);
        return r;
    }
    // Size, low complexity allowed, repeats allowed, in the order of the calls.
    std::vector<std::tuple<int, bool, bool>> tried;
    std::vector<int> statuses;  // -1 for a rejected size
};

// Draws one number per base from the caller's generator, so successive calls on the same generator
// give different sequences while a fixed seed keeps the tests repeatable.
std::string randomBases(std::mt19937& rng, size_t n) {
    std::string s;
    while (s.size() < n) s += "ACGT"[rng() % 4];
    return s;
}

// A region around a tandem repeat: every k-mer of up to repeatLength -
// unit bases occurs twice in the reference.
std::string repeatRegion(size_t unitLength, size_t copies) {
    // The seed depends on both arguments, so different shapes get different bases: 714 for 7 by
    // 14, 508 for 5 by 8 and 100 for 1 by 0.
    std::mt19937 rng(int(unitLength * 100 + copies));
    std::string unit = randomBases(rng, unitLength);
    std::string repeat;
    // Fourteen copies of 7 bases make 98, and a k-mer still occurs again one unit later if k is at
    // most 98 - 7 = 91. Eight copies of 5 make 40, which gives 35. With zero copies only the two
    // random flanks of 80 bases remain.
    for (size_t i = 0; i < copies; ++i) repeat += unit;
    return randomBases(rng, 80) + repeat + randomBases(rng, 80);
}

TEST(LocalAssembler, RetryScheduleAndStatuses) {
    using Try = std::tuple<int, bool, bool>;
    // The first bool in a Try is low complexity allowed, the second repeats allowed. `want` and
    // `statuses` run in parallel, one entry per call.
    struct Case {
        const char* name;
        std::string ref;
        std::vector<int> sizes;
        bool keepGiven, allowRepeats;
        std::vector<Try> want;
        std::vector<int> statuses;
    };
    // Eight bases hold no k-mer of even the smaller size, 10.
    const std::string shortRef = "ACGTTGCA";
    const std::string everyK = repeatRegion(7, 14);  // k-mers up to 91 repeat
    const std::string upTo35 = repeatRegion(5, 8);   // k-mers up to 35 repeat
    const std::string plain = repeatRegion(1, 0);    // no repeat at all
    // Retries begin only after every given size was rejected, at the largest given size plus 10,
    // and go up in steps of 10 for at most six rounds: 25 leads to 35, 45 and so on to 85. The
    // sixth round lifts both restrictions, which is why 85 succeeds on a reference whose 85-mers
    // still repeat. Status 0 is not a rejection, so the short reference gets no retries.
    const std::vector<Case> cases = {
        {"a reference shorter than every size: status 0 per size, no retry",
         shortRef,
         {10, 25},
         false,
         false,
         {{10, false, false}, {25, false, false}},
         {0, 0}},
        {"the reference repeats k-mers up to 91: 35 to 85 follow, only 85 takes them",
         everyK,
         {10, 25},
         false,
         false,
         {{10, false, false},
          {25, false, false},
          {35, false, false},
          {45, false, false},
          {55, false, false},
          {65, false, false},
          {75, false, false},
          {85, true, true}},
         {-1, -1, -1, -1, -1, -1, -1, 2}},
        {"the retries stop at the first size that gives a graph",
         upTo35,
         {10, 25},
         false,
         false,
         {{10, false, false}, {25, false, false}, {35, false, false}, {45, false, false}},
         {-1, -1, -1, 2}},
        {"given sizes kept: no retry, low complexity allowed",
         everyK,
         {10, 25},
         true,
         false,
         {{10, true, false}, {25, true, false}},
         {-1, -1}},
        {"repeats allowed by the caller", upTo35, {25}, false, true, {{25, false, true}}, {2}},
        {"no sizes: the reference alone", plain, {}, false, false, {}, {}},
        {"the retry starts from the largest size, not the last",
         everyK,
         {25, 10},
         false,
         false,
         {{25, false, false},
          {10, false, false},
          {35, false, false},
          {45, false, false},
          {55, false, false},
          {65, false, false},
          {75, false, false},
          {85, true, true}},
         {-1, -1, -1, -1, -1, -1, -1, 2}},
    };
    // A fresh assembler per case, so neither the recorded calls nor the settings carry over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GenomeLoc loc{1000, 1000 + int32_t(c.ref.size()), "chrR"};
        const Haplotype ref = Haplotype::reference(c.ref.c_str(), c.ref.size(), loc);
        WatchedAssembler assembler;
        // A pointer into the case table, which outlives the assembler. The case without sizes
        // passes an empty vector and not a null pointer.
        assembler.kmerSizes = &c.sizes;
        assembler.keepGivenKmerSizes = c.keepGiven;
        assembler.allowRepeatsInReference = c.allowRepeats;
        // Without reads the list holds just the reference entry, so the reference alone decides
        // whether a size is accepted.
        auto list = assembler.addReads({}, &ref, {}, nullptr, 10);
        AssemblyResultSet set;
        assembler.runLocalAssembly(*list, &ref, set);
        EXPECT_EQ(assembler.tried, c.want);
        EXPECT_EQ(assembler.statuses, c.statuses);
        // Holds for the cases in which no size was accepted too: the reference haplotype is in the
        // set whatever becomes of the graphs, and its cigar is a single match over the full
        // length.
        ASSERT_EQ(set.getHaplotypeCount(), 1);
        EXPECT_EQ(set.refHaplotype->cigar.toString(), std::to_string(c.ref.size()) + "M");
    }
}

// Reads that join the end of a stretch of the reference to its start make
// every graph of k-mer size up to `overlap` cyclic.
TEST(LocalAssembler, CyclicGraphsAreRejectedAndRetried) {
    std::mt19937 rng(121);
    const std::string text = randomBases(rng, 280);
    // Bases 40 to 239, so 40 reference bases remain on either side of the stretch that the reads
    // close into a loop.
    const std::string q = text.substr(40, 200);
    struct Case {
        // Number of bases the read takes from either end of q, so the read is twice as long.
        size_t overlap;
        std::vector<int> tried;
        std::vector<int> statuses;
    };
    // An overlap of 30 closes the loop at 10 and 25 but not at 35, where every k-mer of the
    // 60-base read spans the junction and none leads back into the reference. An overlap of 90
    // exceeds even the last retry size, 85, and lifting the repeat and complexity limits there
    // does not admit a cycle.
    const std::vector<Case> cases = {
        {30, {10, 25, 35}, {-1, -1, 2}},
        {90, {10, 25, 35, 45, 55, 65, 75, 85}, {-1, -1, -1, -1, -1, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.overlap);
        // For an overlap of 30 this is q's bases 170 to 199 followed by 0 to 29, so the graph gets
        // a path from the end of q back to its start.
        const std::string read = q.substr(200 - c.overlap) + q.substr(0, c.overlap);
        const Haplotype ref = Haplotype::reference(text.c_str(), text.size(), GenomeLoc{0, 280, "chrC"});
        WatchedAssembler assembler;
        assembler.kmerSizes = &kSizes;
        assembler.debug = true;  // for the INFO lines; its graph files go to a scratch directory
        auto list = assembler.addReads({}, &ref, {}, nullptr, 10);
        for (int i = 0; i < 3; ++i)
            list->appendEntry("read", "s", reinterpret_cast<const uint8_t*>(read.data()), 0, int32_t(read.size()), 1,
                              false);
        TempDir dir;
        // The working directory belongs to the whole process. It is put back right after the run,
        // before the scratch directory is removed and before later tests open files.
        const std::string here = std::filesystem::current_path().string();
        std::filesystem::current_path(dir.path());
        CaptureAssemblerLog log;
        AssemblyResultSet set;
        assembler.runLocalAssembly(*list, &ref, set);
        std::filesystem::current_path(here);
        std::vector<int> tried;
        // Keeps the sizes only; the flags are checked for the last try below.
        for (const auto& t : assembler.tried) tried.push_back(std::get<0>(t));
        EXPECT_EQ(tried, c.tried);
        EXPECT_EQ(assembler.statuses, c.statuses);
        // Eight tries mean that the two given sizes and all six retries were used, so the last is
        // 85; the shorter schedule ends at 35 with the limit still in force.
        EXPECT_EQ(std::get<1>(assembler.tried.back()), tried.size() == 8);  // low complexity only at 85
        // A rejected size must report its cycle exactly once and an accepted one not at all, which
        // ties each -1 to the cycle and not to another reason for rejection.
        for (size_t i = 0; i < tried.size(); ++i)
            EXPECT_EQ(log.count("HCAssembler INFO :Not using kmer size of " + std::to_string(tried[i]) +
                                " in read threading assembler because it contains a cycle"),
                      c.statuses[i] == -1 ? 1 : 0)
                << tried[i];
        // The graph accepted at 35 adds no haplotype either, and with an overlap of 90 there is no
        // graph to search.
        EXPECT_EQ(set.getHaplotypeCount(), 1);
    }
}

TEST(LocalAssembler, ReferenceOnlyReadsSimplifyToOneVertexAndAnEmptyOne) {
    const std::string text = repeatRegion(1, 0);
    const GenomeLoc loc{0, int32_t(text.size()), "chrR"};
    const Haplotype ref = Haplotype::reference(text.c_str(), text.size(), loc);
    // Reads: pieces of the reference itself, added as list entries.
    std::vector<std::string> reads;
    // The text has 160 bases, so the pieces start at 0, 20 and so on to 100; the last ends exactly
    // at 160 and no base is left uncovered.
    for (size_t at = 0; at + 60 <= text.size(); at += 20) reads.push_back(text.substr(at, 60));
    HCLocalAssembler assembler;
    assembler.kmerSizes = &kSizes;
    auto list = assembler.addReads({}, &ref, {}, nullptr, 10);
    static const char* const sample = "s";
    for (const std::string& r : reads)
        list->appendEntry("read", sample, reinterpret_cast<const uint8_t*>(r.data()), 0, int32_t(r.size()), 1, false);
    // Calls the single-size step directly, because the graph itself is not visible through
    // runLocalAssembly.
    for (int k : kSizes) {
        SCOPED_TRACE(k);
        auto result = assembler.assembleOneKmerSize(*list, &ref, k, false, false);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 2);
        const GRAPH::SeqGraph& g = *result->graph;
        // With no variation the chain collapses into one vertex holding the whole reference. An
        // empty vertex behind it, joined by a reference edge of multiplicity 0, gives the graph a
        // source and a sink that differ.
        ASSERT_EQ(boost::num_vertices(g), 2u);
        ASSERT_EQ(boost::num_edges(g), 1u);
        const auto e = *boost::edges(g).first;
        EXPECT_EQ(g.vertexData(boost::source(e, g)).sequence, text);
        EXPECT_EQ(g.vertexData(boost::target(e, g)).sequence, "");
        EXPECT_EQ(g.edgeData(e).multiplicity, 0);
        EXPECT_TRUE(g.edgeData(e).isRef);
    }
    AssemblyResultSet set;
    assembler.runLocalAssembly(*list, &ref, set);
    EXPECT_EQ(set.getHaplotypeCount(), 1);

    // The constructor refuses a null graph by throwing a std::string, which is not a
    // std::exception; it is rethrown as a runtime_error so that its text can be compared.
    EXPECT_EQ(olvex::test::failureOf([] {
                  try {
                      GraphAssemblyResult bad(1, nullptr);
                  } catch (const std::string& text) {
                      throw std::runtime_error(text);
                  }
              }),
              "graph is NULL, status is 1");
}

// Feeds small hand-made graphs to the clean-up step, so the statuses can be reached without
// finding reads that produce such graphs. Status 2 leaves a usable graph and status 1 means that
// no reference path remained.
TEST(LocalAssembler, FinishSeqGraphStatuses) {
    // Each graph: vertices by sequence, edges (from, to, multiplicity, isRef).
    struct Case {
        const char* name;
        std::vector<std::string> vertices;
        // The ends of an edge are indices into `vertices`.
        std::vector<std::tuple<int, int, int, bool>> edges;
        int status;
        std::vector<std::string> after;  // vertex sequences left, sorted; only for status 2
    };
    // In the chain the three sequences merge into one and an empty sink is added. In the cycle
    // both later vertices have an outgoing reference edge, so no reference sink can be found. In
    // the last case the first four vertices form the bubble again, while TTTTT and its two
    // neighbours have no connection to the reference and must go.
    const std::vector<Case> cases = {
        {"a reference chain",
         {"ACGTA", "CCTTG", "GGATC"},
         {{0, 1, 3, true}, {1, 2, 3, true}},
         2,
         {"", "ACGTACCTTGGGATC"}},
        {"a bubble beside the reference",
         {"ACGTA", "C", "T", "GGATC"},
         {{0, 1, 3, true}, {1, 3, 3, true}, {0, 2, 2, false}, {2, 3, 2, false}},
         2,
         {"ACGTA", "C", "GGATC", "T"}},
        {"the reference sink lost in a reference cycle",
         {"ACGTA", "CCTTG", "GGATC"},
         {{0, 1, 3, true}, {1, 2, 3, true}, {2, 1, 3, true}},
         1,
         {}},
        {"no reference edge at all", {"ACGTA", "CCTTG", "GGATC"}, {{0, 1, 3, false}, {0, 2, 3, false}}, 1, {}},
        {"a part not joined to the reference source is dropped",
         {"ACGTA", "C", "T", "GGATC", "TTTTT", "GGGGG", "AAAAA"},
         {{0, 1, 3, true}, {1, 3, 3, true}, {0, 2, 2, false}, {2, 3, 2, false}, {4, 5, 5, false}, {4, 6, 5, false}},
         2,
         {"ACGTA", "C", "GGATC", "T"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HCLocalAssembler assembler;
        // The graph shares the assembler's counter and the vertices below draw their ids from it,
        // so an id taken later during the clean-up cannot equal one given here.
        GRAPH::SeqGraph g(10, &assembler.seqVertexCounter);
        std::vector<GRAPH::SeqGraph::Vertex> v;
        for (const std::string& s : c.vertices) {
            GRAPH::SeqStringVertex data;
            data.sequence = s;
            data.id = assembler.seqVertexCounter++;
            v.push_back(g.addVertex(data));
        }
        for (const auto& [from, to, m, isRef] : c.edges) g.addEdge(v[size_t(from)], v[size_t(to)], {m, isRef});
        EXPECT_EQ(assembler.finishSeqGraph(g), c.status);
        // The graph's content is specified for status 2 alone, so `after` is left empty and
        // unchecked for the others.
        if (c.status != 2) continue;
        std::vector<std::string> left;
        for (auto [it, end] = boost::vertices(g); it != end; ++it) left.push_back(g.vertexData(*it).sequence);
        // Sorted because the order of the vertices is no part of the result; the empty sink comes
        // first.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.after);
    }
}

// The rule is that unique k-mers must number at least four times the repeated ones: 3 repeated
// pass with 12 unique and fail with 11. Zero repeated pass even with zero unique, so an empty
// count is no reason to reject.
TEST(LocalAssembler, ComplexityNeedsFourUniqueKmersPerRepeatedOne) {
    // Only needed to construct a valid builder; the counts that the check reads are overwritten
    // for every case.
    const std::string text = "ACGTACGGTCAAGT";
    GRAPH::ReadSequenceList list;
    list.appendEntry("ref", GRAPH::kUnnamedSample, reinterpret_cast<const uint8_t*>(text.data()), 0,
                     int32_t(text.size()), 1, true);
    KMerFactory factory;
    GRAPH::ReadSequenceKmerGraphBuilder builder(4, &factory, &list, false, 1, false);
    // (repeated k-mers, k-mers with a unique vertex, passes)
    const std::vector<std::tuple<int, int, bool>> cases = {{0, 0, true},  {1, 4, true},   {1, 3, false},
                                                           {3, 12, true}, {3, 11, false}, {5, 40, true}};
    auto someVertex = reinterpret_cast<GRAPH::SeqKmerGraph::Vertex>(&builder);
    for (const auto& [repeated, unique, passes] : cases) {
        SCOPED_TRACE(std::to_string(repeated) + " repeated, " + std::to_string(unique) + " unique");
        const int ids = 50;
        // Both tables are indexed by k-mer id and must have the same length; assign also wipes
        // what the previous case left.
        builder.repeatCount.assign(ids, 0);
        builder.uniqueVertex.assign(ids, GRAPH::SeqKmerGraph::nullVertex());
        // Spread over the ids; an id may be both (a k-mer repeated by one
        // sequence still has its vertex in another).
        for (int i = 0; i < repeated; ++i) builder.repeatCount[size_t(i * 3)] = 2;
        // Filled from the top while the repeats start at 0 in steps of 3. With 5 and 40 the
        // repeats are at 0, 3, 6, 9 and 12 and the unique ones at 10 to 49, so id 12 is both.
        for (int i = 0; i < unique; ++i) builder.uniqueVertex[size_t(ids - 1 - i)] = someVertex;
        EXPECT_EQ(hasEnoughKmerComplexity(builder), passes);
    }
}

// A reference of 62 bases and haplotypes with one SNP each.
const std::string kRef = "GATCCTAGGCATTGACCGTAAGCTTGCAACGGTATCAGTCCAGAATGCGTTACAGGTCACGT";

// Works on a copy and yields a base that differs from the old one in every case: A becomes C and
// anything else becomes A. The length is kept, so such a haplotype aligns as a plain match.
std::string snp(std::string s, size_t at) {
    s[at] = s[at] == 'A' ? 'C' : 'A';
    return s;
}

// Stands for one path found in a graph. The default score of -1 is what the cases without an
// explicit score expect back.
HaplotypeInfo path(const std::string& bases, double score = -1.0, bool isRef = false) {
    HaplotypeInfo h;
    h.bases = bases;
    h.score = score;
    h.isRef = isRef;
    return h;
}

// Holds what addPathHaplotypes needs for one region, and keeps the set and the workspace between
// calls so that several graphs can add to the same region.
struct PathRegion {
    // An own copy of the argument, so that the pointer handed to addPathHaplotypes stays valid as
    // long as the region does.
    std::string text;
    GenomeLoc loc;
    Haplotype ref;
    AssemblyResultSet set;
    AlignWorkspace workspace;
    // Declared before the logger, which is initialised with its address and writes into its lines.
    CapturingEngine engine;
    Logger logger{&engine};

    explicit PathRegion(const std::string& t) : text(t), loc{200, 200 + int32_t(t.size()), "chrP"} {
        ref = Haplotype::reference(text.c_str(), text.size(), loc);
        // The reference goes in first, so paths equal to it are recognised as duplicates and the
        // new haplotypes start at index 1.
        set.add(&ref);
    }
    // A threshold of 16 is the largest number of new haplotypes still aligned one by one; tests
    // raise it to keep larger groups out of the batch.
    void add(const std::vector<HaplotypeInfo>& paths, int threshold = 16, int k = 25, bool debug = false) {
        addPathHaplotypes(paths, set, loc, text.c_str(), int(text.size()), threshold, workspace, k, logger, debug);
    }
    // Starts at 1 to leave out the reference and keeps the set's order, on which the batch test
    // depends.
    std::vector<std::string> added() const {
        std::vector<std::string> out;
        for (size_t i = 1; i < set.haplotypeList.size(); ++i) {
            const Haplotype& h = *set.haplotypeList[i];
            out.push_back(std::string(h.bases) + " " + h.cigar.toString() + " " + std::to_string(h.score) + " " +
                          h.genomeLoc.toString());
        }
        return out;
    }
};

TEST(AddPathHaplotypes, Cases) {
    const std::string ref29 = kRef.substr(0, 29), ref30 = kRef.substr(0, 30);
    // Drops the bases at 30 and 31. They are GG between a C and a T, so the deletion has just one
    // placement and 30M2D30M is unambiguous.
    const std::string del = kRef.substr(0, 30) + kRef.substr(32);
    struct Case {
        const char* name;
        std::string ref;
        std::vector<HaplotypeInfo> paths;
        std::vector<std::string> want;
    };
    // Spells a haplotype exactly as added() does. `len` is the reference span and not the
    // haplotype's own length: the deletion has 60 bases but its locus still runs from 200 to 262.
    auto placed = [](const std::string& bases, const std::string& cigar, double score, int len) {
        return bases + " " + cigar + " " + std::to_string(score) + " chrP:200-" + std::to_string(200 + len);
    };
    const std::vector<Case> cases = {
        {"only the reference path adds nothing", kRef, {path(kRef, 0, true)}, {}},
        {"a path with the reference's bases adds nothing", kRef, {path(kRef, -0.5)}, {}},
        {"paths keep their scores and the reference locus",
         kRef,
         {path(snp(kRef, 20), -0.25), path(del, -1.5)},
         {placed(snp(kRef, 20), "62M", -0.25, 62), placed(del, "30M2D30M", -1.5, 62)}},
        {"a repeated path enters once, with the first score",
         kRef,
         {path(snp(kRef, 20), -0.25), path(snp(kRef, 20), -3)},
         {placed(snp(kRef, 20), "62M", -0.25, 62)}},
        {"a span of 29 bases is dropped", ref29, {path(snp(ref29, 10))}, {}},
        {"a span of 30 bases is kept", ref30, {path(snp(ref30, 10))}, {placed(snp(ref30, 10), "30M", -1, 30)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PathRegion region(c.ref);
        region.add(c.paths);
        EXPECT_EQ(region.added(), c.want);
    }

    // The same haplotype from a second graph (another k-mer size) is not
    // aligned or announced again.
    PathRegion region(kRef);
    // The second call brings the SNP at 20 again together with a new one at 40. The set ends with
    // the reference and two others, and the only line for size 25 belongs to the new one.
    region.add({path(snp(kRef, 20))}, 16, 10, true);
    region.add({path(snp(kRef, 20)), path(snp(kRef, 40))}, 16, 25, true);
    EXPECT_EQ(region.set.getHaplotypeCount(), 3);
    EXPECT_EQ(region.engine.lines, (std::vector<std::string>{" INFO :Adding haplotype 62M from graph with kmer 10",
                                                             " INFO :Adding haplotype 62M from graph with kmer 25"}));
}

TEST(AddPathHaplotypes, SixteenAlignOneByOneSeventeenSortedInTheWorkspace) {
    // Seventeen SNP haplotypes in a path order that is not the sorted one.
    std::vector<HaplotypeInfo> paths;
    // The positions run from 60 down to 12 in steps of 3, so the haplotypes are all distinct, and
    // the differing scores show whether a score stays with its haplotype when the batch is sorted.
    for (int i = 0; i < 17; ++i) paths.push_back(path(snp(kRef, size_t(60 - 3 * i)), -0.1 * i));
    std::vector<std::string> sortedBases;
    for (const HaplotypeInfo& p : paths) sortedBases.push_back(p.bases);
    std::sort(sortedBases.begin(), sortedBases.end());
    // The check on the order below means something only if sorting really moves the haplotypes.
    ASSERT_NE(sortedBases.front(), paths.front().bases);

    for (int n : {16, 17}) {
        SCOPED_TRACE(n);
        const std::vector<HaplotypeInfo> some(paths.begin(), paths.begin() + n);
        // The second region gets a threshold of 1000, so it aligns one by one for both counts and
        // serves as the yardstick for the batch.
        PathRegion defaults(kRef), oneByOne(kRef);
        defaults.add(some);
        oneByOne.add(some, 1000);
        // The workspace allocates nothing until a batch uses it, so its capacity reveals which way
        // was taken.
        EXPECT_EQ(oneByOne.workspace.capacity, 0u);
        ASSERT_EQ(defaults.set.getHaplotypeCount(), n + 1);
        std::vector<std::string> order;
        for (size_t i = 1; i < defaults.set.haplotypeList.size(); ++i)
            order.push_back(defaults.set.haplotypeList[i]->bases);
        if (n == 16) {
            EXPECT_EQ(defaults.workspace.capacity, 0u);
            // One by one, the haplotypes enter the set in path order; the batch enters them sorted
            // by bases.
            for (int i = 0; i < n; ++i) EXPECT_EQ(order[size_t(i)], paths[size_t(i)].bases);
        } else {
            EXPECT_GT(defaults.workspace.capacity, 0u);
            EXPECT_EQ(order, sortedBases);
        }
        // Only the order may depend on the way taken. Sorting both lists leaves bases, cigars,
        // scores and loci to be compared.
        std::vector<std::string> a = defaults.added(), b = oneByOne.added();
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b);
    }
}

TEST(LocalAssembler, TimersErrorsAndDebugGraphFiles) {
    ASSERT_TRUE(olvex::test::requireProgram("samtools"));
    const Simulation& sim = simulation();
    // One of kRegions, so the assembly is known to give haplotypes and passes through all the
    // timed steps.
    const int32_t beg = 4380, end = 4680;
    RegionReads reads(beg, end);

    // Timers under their quoted names; nothing logged without debug flags.
    {
        CaptureAssemblerLog log;
        AssemblyResultSet set;
        assembleRegion("chrS", sim.contig, beg, end, reads.clips, set);
        EXPECT_EQ(log.engine.lines, std::vector<std::string>{});
        std::ostringstream report;
        ProfileTimer::report(report, false);
        // The quotes are part of the printed names. A line break is put before the report so that
        // a name on its first line is also found, and the search for it ensures that a name starts
        // a line and is not the tail of a longer one.
        for (const char* name : {"\"assemble\"", "\"checkGraph\"", "\"findHaplotype\"", "\"assemble_buildGraph\"",
                                 "\"assemble_kg_op1\"", "\"assemble_kg_op2\"", "\"assemble_kg_op3\"",
                                 "\"assemble_sg_create\"", "\"assemble_sg_clean\"", "\"assemble_computecigar\""})
            EXPECT_NE(("\n" + report.str()).find(std::string("\n") + name + ": "), std::string::npos) << name;
    }

    // A list with two reference entries makes every size throw: logged at
    // ERROR only with debug flags; the set keeps the reference haplotype.
    const std::string text = sim.contig.substr(size_t(beg), size_t(end - beg));
    const Haplotype ref = Haplotype::reference(text.c_str(), text.size(), GenomeLoc{beg, end, "chrS"});
    for (int flags : {0, 1}) {
        SCOPED_TRACE(flags);
        CaptureAssemblerLog log;
        HCLocalAssembler assembler;
        assembler.kmerSizes = &kSizes;
        assembler.debugFlags = flags;
        auto list = assembler.addReads({}, &ref, {}, nullptr, 10);
        // addReads has already put the reference in the list, so this entry is the second one.
        list->appendEntry("ref", GRAPH::kUnnamedSample, reinterpret_cast<const uint8_t*>(ref.bases), 0,
                          int32_t(ref.len), 1, true);
        AssemblyResultSet set;
        assembler.runLocalAssembly(*list, &ref, set);
        EXPECT_EQ(set.getHaplotypeCount(), 1);
        // Two given sizes and six retries.
        EXPECT_EQ(log.count("HCAssembler ERROR:Found two refSources!"), flags ? 8 : 0);
        // Compares the total as well, so no other message may accompany the eight errors. Eight
        // also shows that a size that throws counts as failed and leads on to the retries.
        EXPECT_EQ(int(log.engine.lines.size()), flags ? 8 : 0);
    }

    // Debug graph files only with `debug`, named by the locus (its '/'
    // flattened) and the k-mer size; standard-error copies with bit 4.
    const char* const contigName = "chr/S";
    // A '/' in a file name would point into another directory, so the files carry chr_S although
    // the haplotypes keep the contig's real name.
    const std::string loc = "chr_S:" + std::to_string(beg) + "-" + std::to_string(end);
    std::vector<std::string> expected;
    // Each size gives seven files that start with the locus and six that do not, 26 names in all
    // for the two sizes.
    for (int k : kSizes) {
        for (const char* step : {"0.0.raw_readthreading_graph", "0.0.pruneLowWeightChains", "0.0.recoverDanglingTails",
                                 "0.0.recoverDanglingHeads", "0.1.cleaned_readthreading_graph", "0.1.initial_seqgraph",
                                 "0.2.initial_seqgraph"})
            expected.push_back(loc + "-sequenceGraph." + std::to_string(k) + "." + step + ".dot");
        for (const char* step : {"1.dot", "2.zipped.dot", "3.removeSingletonOrphanVertices.dot", "3.pruned.dot",
                                 "4.merged.dot", "5.final.dot"})
            expected.push_back("sequenceGraph." + std::to_string(k) + "." + step);
    }
    // Sorted like the directory listing below, whose order is unspecified.
    std::sort(expected.begin(), expected.end());
    const std::string here = std::filesystem::current_path().string();
    struct Mode {
        bool debug;
        int flags;
    };
    // The debug switch alone writes files and INFO lines, bit 4 alone writes to standard error,
    // and with neither there must be no output at all.
    for (const Mode mode : {Mode{true, 0}, Mode{false, 4}, Mode{false, 0}}) {
        SCOPED_TRACE(std::to_string(mode.debug) + " " + std::to_string(mode.flags));
        // A new directory per mode, so files of the debug run cannot be counted in the runs that
        // must leave none.
        TempDir dir;
        std::filesystem::current_path(dir.path());
        CaptureAssemblerLog log;
        AssemblyResultSet set;
        // Ended right after the run, so that it holds the assembler's output alone.
        testing::internal::CaptureStderr();
        assembleRegion(contigName, sim.contig, beg, end, reads.clips, set, mode.flags, mode.debug);
        const std::string err = testing::internal::GetCapturedStderr();
        std::filesystem::current_path(here);
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            files.push_back(entry.path().filename().string());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, mode.debug ? expected : std::vector<std::string>{});
        if (mode.debug) {
            EXPECT_TRUE(log.any("HCAssembler INFO :Using kmer size of 10 in read threading assembler"));
            EXPECT_TRUE(log.any("HCAssembler INFO :Adding haplotype "));
            EXPECT_EQ(readFile(dir.file(expected.front())).rfind("digraph assemblyGraphs {\n", 0), 0u);
        } else {
            EXPECT_EQ(log.engine.lines, std::vector<std::string>{});
        }
        // In this stream a graph is introduced by the name its file would have had, followed
        // directly by the graph text, so the same list of names serves both modes.
        if (mode.flags & 4) {
            for (const std::string& name : expected)
                EXPECT_NE(err.find(name + "\ndigraph assemblyGraphs {\n"), std::string::npos) << name;
        } else {
            EXPECT_EQ(err.find("digraph"), std::string::npos);
        }
        // Debug output does not change what is found.
        AssemblyResultSet plain;
        assembleRegion(contigName, sim.contig, beg, end, reads.clips, plain);
        EXPECT_EQ(describe(set), describe(plain));
    }
}

TEST(LocalAssembler, RegionsOnEightPoolThreadsMatchOneThread) {
    ASSERT_TRUE(olvex::test::requireProgram("samtools"));
    const Simulation& sim = simulation();
    // Loaded before the pool starts, so samtools runs on this thread alone. The tasks later share
    // these reads, two tasks to a region, and do not change them.
    std::vector<std::unique_ptr<RegionReads>> reads;
    // The results of one thread, by region index, against which the pool's are held.
    std::vector<std::vector<std::string>> single;
    for (const auto& [beg, end] : kRegions) {
        reads.push_back(std::make_unique<RegionReads>(beg, end));
        AssemblyResultSet set;
        assembleRegion("chrS", sim.contig, beg, end, reads.back()->clips, set);
        single.push_back(describe(set));
    }
    thread_coop pool;
    for (int i = 0; i < 8; ++i) pool.startWorker([] {});
    // Every region twice, so that eight threads find work at once.
    const size_t n = kRegions.size();
    // Sized in advance so that a task writes to its own element: no lock is needed and no growth
    // can move the elements while others write.
    std::vector<std::vector<std::string>> pooled(2 * n);
    std::vector<std::future<void>> futures;
    // Tasks 0 and 8 take region 0, tasks 1 and 9 region 1 and so on. t is captured by value
    // because the loop changes it; the rest is captured by reference and must outlive the tasks.
    for (size_t t = 0; t < 2 * n; ++t)
        futures.push_back(pool.submit([&, t] {
            const size_t r = t % n;
            AssemblyResultSet set;
            assembleRegion("chrS", sim.contig, kRegions[r].first, kRegions[r].second, reads[r]->clips, set);
            pooled[t] = describe(set);
        }));
    // Has to come before the results are read and before the captured locals go out of scope.
    pool.wait_all(futures.data(), futures.data() + futures.size());
    pool.stopWorkers();
    // Compares order and scores too, so state shared between assemblers on different threads would
    // show up here as a difference.
    for (size_t t = 0; t < 2 * n; ++t) EXPECT_EQ(pooled[t], single[t % n]) << t;
}

}  // namespace

}  // namespace LocalAssembler_test
