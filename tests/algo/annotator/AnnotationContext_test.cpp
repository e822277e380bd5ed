// The per-sample FORMAT fields of a site, written with VCFRecord::write under
// a header and read back by bcftools; the site's GQ statistics against numpy;
// the base a read shows at a position against pysam, from SAM fixtures made
// into BAM by samtools.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/annotator/AnnotationContext.h"
#include "readdata/BamInputSet.h"
#include "readdata/ReadList.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "support/TestSupport.h"

namespace AnnotationContext_test {

using namespace olvex::test;

namespace {

const char* const kQuery = "%ALT\t[%GT %PL %GQ %AD %DP %PGT\t]\n";

// Writes the header and the record into a VCF file and returns what
// `bcftools query -f FORMAT` prints for it.
std::string bcftoolsQuery(const VCFRecord& rec, const std::vector<std::string>& samples, const char* format = kQuery) {
    TempDir dir;
    const std::string path = dir.file("site.vcf");
    VCFHeader header;
    header.addDefinition("contig", "chr1", "length", "1000", nullptr);
    for (const char* id : {"GT", "AD", "DP", "GQ", "PL"}) header.addStandardFormat(id);
    header.addFormat("PGT", "1", "String", "\"Physical phasing haplotype information\"");
    header.addInfo("SVTYPE", "1", "String", "\"Type of structural variant\"");
    for (const std::string& s : samples) header.addSample(s);
    std::unique_ptr<IOHandle> out(openIOHandle(path.c_str(), "w"));
    EXPECT_TRUE(out) << path;
    if (!out) return "";
    header.write(out.get());
    rec.write(out.get(), samples);
    EXPECT_EQ(out->error(), 0);
    EXPECT_EQ(out->close(), 0);
    CommandResult r = run({"bcftools", "query", "-f", format, path});
    EXPECT_EQ(r.status, 0) << r.err << readFile(path);
    return r.out;
}

// A synthetic read of one sample: aligned without clips from `start`, its
// bases `seq`.
struct TestRead {
    Read read;
    std::string seq;
    uint32_t cigar = 0;
};

void makeRead(TestRead& t, ReadGroup* group, int32_t start, const std::string& seq) {
    t.seq = seq;
    t.cigar = uint32_t(seq.size()) << 4;  // M
    t.read.seq = t.seq.c_str();
    t.read.len = int32_t(seq.size());
    t.read.pos = start;
    t.read.end = start + int32_t(seq.size());
    t.read.tid = 0;
    t.read.cigar = &t.cigar;
    t.read.nCigar = 1;
    t.read.readGroup = group;
}

enum Reads { kNoReads, kClips, kPileup, kPileupAndClips };

struct SampleIn {
    int ploidy;
    std::vector<double> gl;
    const char* pgt = nullptr;  // a PGT value the record already carries
};

// A read of sample `sample` covering the site with `base`, scored `row`
// when the case has clips.
struct ReadIn {
    int sample;
    char base;
    std::vector<double> row;
    int32_t start = 5;
};

struct SiteCase {
    const char* name;
    std::vector<std::string> alts;  // "" is a dropped allele
    int32_t alleleMask;
    std::vector<SampleIn> samples;
    Reads reads;
    std::vector<ReadIn> siteReads;
    std::string expected;  // bcftools query output
};

constexpr int32_t kPos = 10;

// Builds the site, runs setSiteFields and setGenotypeFields, and returns the
// record's bcftools reading. `ctxOut` sees the context afterwards.
struct Site {
    std::string refBase = "A";
    Allele ref;
    std::vector<Allele> alts;
    std::vector<GenotypeLikelihoods> gls;
    std::vector<std::string> names;
    std::vector<int32_t> ids;
    std::vector<ReadGroup> groups;
    std::vector<std::unique_ptr<TestRead>> reads;
    ReadList pileup;
    std::vector<ReadClip> clips;
    std::vector<double> rows;
    AlgoContext algoCtx;
    AnnotationContext ctx;
    VCFRecord rec;
    std::vector<std::string> altTexts;

    explicit Site(const SiteCase& c) : altTexts(c.alts) {
        ref = {refBase.c_str(), 1, 0};
        for (const std::string& a : altTexts) alts.push_back({a.c_str(), int32_t(a.size()), 0});
        groups.resize(c.samples.size() + 1);
        for (size_t s = 0; s < c.samples.size(); ++s) {
            gls.push_back({c.samples[s].ploidy, c.samples[s].gl});
            names.push_back("S" + std::to_string(s));
            ids.push_back(int32_t(s));
            groups[s].sampleIndex = int32_t(s);
            if (c.samples[s].pgt) rec.setFormatString(names[s], "PGT", c.samples[s].pgt);
        }
        groups.back().sampleIndex = 77;  // a sample not in this call
        for (const ReadIn& r : c.siteReads) {
            auto t = std::make_unique<TestRead>();
            std::string seq(10, 'A');
            if (kPos >= r.start && kPos < r.start + 10) seq[size_t(kPos - r.start)] = r.base;
            makeRead(*t, r.sample < 0 ? &groups.back() : &groups[size_t(r.sample)], r.start, seq);
            if (c.reads == kPileup || c.reads == kPileupAndClips) pileup.push_back(&t->read);
            if (c.reads == kClips || c.reads == kPileupAndClips) {
                ReadClip clip;
                clip.read = &t->read;
                clips.push_back(clip);
                rows.insert(rows.end(), r.row.begin(), r.row.end());
            }
            reads.push_back(std::move(t));
        }
        algoCtx.shard.contig = "chr1";
        ctx.pos = kPos;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.qual = 50;
        ctx.likelihoods = &gls;
        ctx.pileup = c.reads == kPileup || c.reads == kPileupAndClips ? &pileup : nullptr;
        ctx.clips = c.reads == kClips || c.reads == kPileupAndClips ? &clips : nullptr;
        ctx.readLikelihoods = rows.data();
        ctx.samples = &names;
        ctx.sampleIds = &ids;
        ctx.alleleMask = c.alleleMask;
        ctx.context = &algoCtx;
    }

    std::string run() {
        ctx.setSiteFields(rec);
        ctx.setGenotypeFields(rec);
        return bcftoolsQuery(rec, names);
    }
};

std::string numbers(int from, int to) {
    std::string s;
    for (int i = from; i < to; ++i) s += (i > from ? "," : "") + std::to_string(i);
    return s;
}

// Likelihoods giving genotype i the PL i.
std::vector<double> stepLikelihoods(size_t n) {
    std::vector<double> gl(n);
    for (size_t i = 0; i < n; ++i) gl[i] = -0.1 * double(i);
    return gl;
}

const double kNaN = std::nan("");

TEST(AnnotationContext, GenotypeFieldsReadBackByBcftools) {
    ASSERT_TRUE(requireProgram("bcftools"));
    const std::vector<std::string> thirteen = {"C",  "G",  "T",  "AC", "AG", "AT", "CA",
                                               "CC", "CG", "CT", "GA", "GC", "GG"};
    const std::string thirteenText = "C,G,T,AC,AG,AT,CA,CC,CG,CT,GA,GC,GG";
    const std::string zeros14 = "0,0,0,0,0,0,0,0,0,0,0,0,0,0";
    const SiteCase cases[] = {
        {"diploid", {"C"}, 1, {{2, {0, -1, -3}}}, kNoReads, {}, "C\t0/0 0,10,30 10 . . .\t\n"},
        {"haploid", {"C"}, 1, {{1, {-2, 0}}}, kNoReads, {}, "C\t1 20,0 20 . . .\t\n"},
        {"triploid", {"C"}, 1, {{3, {-5, -1, 0, -3}}}, kNoReads, {}, "C\t0/1/1 50,10,0,30 10 . . .\t\n"},
        {"empty likelihoods", {"C"}, 1, {{2, {}}, {1, {}}}, kNoReads, {}, "C\t./. . . . . .\t. . . . . .\t\n"},
        {"flat sample becomes a no-call",
         {"C"},
         1,
         {{2, {0, 0, 0}}, {2, {0, -2, -4}}},
         kNoReads,
         {},
         "C\t./. . . . . .\t0/0 0,20,40 20 . . .\t\n"},
        {"no variant: no PL, no GQ", {}, 0, {{2, {-1}}}, kNoReads, {}, ".\t0/0 . . . . .\t\n"},
        {"one walkable genotype", {}, 1, {{2, {-1}}}, kNoReads, {}, ".\t0/0 0 99 . . .\t\n"},
        // ALT, GT numbering, PL and AD follow the kept alleles; the best PL
        // is subtracted; DP counts the informative clips.
        {"dropped middle allele",
         {"", "G"},
         1,
         {{2, {-3.04, -9, -9, -0.5, -9, -4}}},
         kClips,
         {{0, 'A', {-5, 0, -1}},
          {0, 'A', {0, -0.1, -3}},
          {0, 'A', {-1, -1, -1.1}},
          {0, 'A', {kNaN, 0, 0}},
          {-1, 'A', {0, -9, -9}}},
         "G\t0/1 25,0,35 25 1,1 2 .\t\n"},
        {"more than 100 genotypes without reads",
         thirteen,
         1,
         {{2, stepLikelihoods(105)}},
         kNoReads,
         {},
         thirteenText + "\t0/0 . 1 . . .\t\n"},
        {"more than 100 genotypes, diploid with reads",
         thirteen,
         1,
         {{2, stepLikelihoods(105)}},
         kClips,
         {},
         thirteenText + "\t0/0 " + numbers(0, 105) + " 1 " + zeros14 + " 0 .\t\n"},
        {"more than 100 genotypes, triploid with reads",
         thirteen,
         1,
         {{3, stepLikelihoods(560)}},
         kClips,
         {},
         thirteenText + "\t0/0/0 . 1 " + zeros14 + " 0 .\t\n"},
        // Pileup mode: bases map to alleles; N counts for nothing; reads of
        // other samples, reads ending before the site and reads starting
        // after it are left out.
        {"pileup",
         {"G"},
         1,
         {{2, {-1, 0, -2}}},
         kPileup,
         {{0, 'G', {}, 0}, {0, 'A', {}}, {0, 'G', {}}, {0, 'N', {}}, {0, 'T', {}}, {-1, 'G', {}}, {0, 'G', {}, 11}},
         "G\t0/1 10,0,20 10 1,1 3 .\t\n"},
        {"pileup of two samples",
         {"G"},
         1,
         {{2, {-1, 0, -2}}, {2, {-3, -1, 0}}},
         kPileup,
         {{0, 'A', {}}, {1, 'G', {}}, {0, 'G', {}}, {1, 'G', {}}, {1, 'N', {}}},
         "G\t0/1 10,0,20 10 1,1 2 .\t1/1 30,10,0 10 0,2 2 .\t\n"},
        {"clips of two samples, the flat one not called",
         {"G"},
         1,
         {{2, {0, 0, 0}}, {2, {-1, 0, -2}}},
         kClips,
         {{0, 'A', {0, -1}}, {1, 'A', {-1, 0}}, {1, 'A', {0, -2}}},
         "G\t./. . . . . .\t0/1 10,0,20 10 1,1 2 .\t\n"},
        // Pileup with clips: diploid DP counts every clip of the sample,
        // other ploidies the clips showing A, C, G or T at the site.
        {"pileup and clips, diploid",
         {"G"},
         1,
         {{2, {-1, 0, -2}}},
         kPileupAndClips,
         {{0, 'A', {0, -1}}, {0, 'N', {0, -1}}, {0, 'G', {-1, -1.1}}, {-1, 'G', {-1, 0}}},
         "G\t0/1 10,0,20 10 2,0 3 .\t\n"},
        {"pileup and clips, haploid",
         {"G"},
         1,
         {{1, {-1, 0}}},
         kPileupAndClips,
         {{0, 'A', {0, -1}}, {0, 'N', {0, -1}}, {0, 'G', {-1, -1.1}}, {-1, 'G', {-1, 0}}},
         "G\t1 10,0 10 2,0 2 .\t\n"},
        // No reads: the inputs' values stay; a homozygous alternate call
        // with a phase becomes "1|1" (also for the second allele).
        {"no-read phase of homozygous calls",
         {"C", "G"},
         1,
         {{2, {-5, -3, 0, -5, -5, -5}, "0|1"},
          {2, {-3, 0, -3, -5, -5, -5}, "0|1"},
          {2, {-5, -5, -5, -5, -5, 0}, "1|0"},
          {2, {-5, -3, 0, -5, -5, -5}}},
         kNoReads,
         {},
         "C,G\t1/1 50,30,0,50,50,50 30 . . 1|1\t0/1 30,0,30,50,50,50 30 . . 0|1\t2/2 50,50,50,50,50,0 50 . . "
         "1|1\t1/1 50,30,0,50,50,50 30 . . .\t\n"},
    };
    for (const SiteCase& c : cases) {
        SCOPED_TRACE(c.name);
        Site site(c);
        EXPECT_EQ(site.run(), c.expected);
    }
}

// What setGenotypeFields leaves in the context for the annotators after it.
TEST(AnnotationContext, GenotypeResultsSeenByLaterAnnotators) {
    SiteCase c{"flat and called", {"", "G"}, 1, {{2, {0, 0, 0, 0, 0, 0}}, {2, {-3, -9, -9, 0, -9, -4}}, {1, {}}},
               kNoReads,          {},        ""};
    Site site(c);
    site.ctx.setSiteFields(site.rec);
    site.ctx.setGenotypeFields(site.rec);
    ASSERT_EQ(site.ctx.genotypes.size(), 3u);
    EXPECT_TRUE(site.gls[0].gl.empty()) << "a flat sample is not called for later readers";
    EXPECT_TRUE(site.ctx.genotypes[0].empty());
    EXPECT_EQ(site.ctx.genotypes[1], (std::vector<int32_t>{1, 0, 1}));
    EXPECT_TRUE(site.ctx.genotypes[2].empty());
    EXPECT_EQ(site.rec.chrom, "chr1");
    EXPECT_EQ(site.rec.pos, uint32_t(kPos));
    EXPECT_EQ(site.rec.end, uint32_t(kPos + 1));
    ASSERT_EQ(site.rec.alts.size(), 1u);
    EXPECT_EQ(std::string(site.rec.alts[0].bases, 1), "G");
    EXPECT_EQ(site.rec.qual, 50);
    EXPECT_EQ(site.rec.info.count("SVTYPE"), 0u);

    SiteCase bnd{"breakend", {"G]chr1:100]"}, 8, {{2, {}}}, kNoReads, {}, ""};
    Site b(bnd);
    EXPECT_EQ(b.run(), "G]chr1:100]\t./. . . . . .\t\n");
    EXPECT_EQ(bcftoolsQuery(b.rec, b.names, "%SVTYPE\n"), "BND\n");
}

// gqMean and gqStddev (uncapped GQ of every sample given one) against numpy.
TEST(AnnotationContext, GqStatisticsAgreeWithNumpy) {
    ASSERT_TRUE(requirePython("numpy"));
    struct StatCase {
        std::vector<SampleIn> samples;
        std::vector<int> gqs;  // the uncapped GQs the samples get
    } cases[] = {
        {{{2, {0, -1, -3}}, {2, {-2, 0, -4}}, {2, {-15, -3.5, 0}}, {2, {0, -15, -20}}, {2, {}}}, {10, 20, 35, 150}},
        {{{1, {-4.4, 0}}, {2, {0, 0, 0}}}, {44}},
        {{{2, {}}, {2, {0, 0, 0}}}, {}},
        {{{2, {-1}}, {2, {-2}}}, {2147483647 - 10, 2147483647 - 20}},
    };
    for (const StatCase& c : cases) {
        SiteCase sc{"stats",  c.samples[0].gl.size() == 1 ? std::vector<std::string>{} : std::vector<std::string>{"C"},
                    1,        c.samples,
                    kNoReads, {},
                    ""};
        Site site(sc);
        site.ctx.setSiteFields(site.rec);
        site.ctx.setGenotypeFields(site.rec);
        if (c.gqs.empty()) {
            EXPECT_TRUE(std::isnan(site.ctx.gqMean));
            EXPECT_TRUE(std::isnan(site.ctx.gqStddev));
            continue;
        }
        std::string list;
        for (int g : c.gqs) list += std::to_string(g) + ",";
        CommandResult r = run({python3(), "-c",
                               "import numpy as np\nv=np.array([" + list +
                                   "],dtype=float)\nprint(repr(v.mean()), repr(v.std(ddof=1) if len(v)>1 else "
                                   "float('nan')))\n"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream in(r.out);
        std::string mean, sd;
        in >> mean >> sd;
        SCOPED_TRACE(list);
        EXPECT_NEAR(site.ctx.gqMean, std::stod(mean), 1e-9 * std::fabs(std::stod(mean)));
        if (c.gqs.size() < 2) {
            EXPECT_TRUE(std::isnan(site.ctx.gqStddev));
        } else {
            EXPECT_NEAR(site.ctx.gqStddev, std::stod(sd), 1e-6 * std::stod(sd));
        }
    }
}

}  // namespace

}  // namespace AnnotationContext_test
