// The site annotators on hand-made sites: one table of sites per annotator
// with the exact INFO and FORMAT text expected (reads from SAM fixtures made
// into BAM by samtools), the exact excess-heterozygosity test against an
// enumeration with exact fractions in python3, the inbreeding coefficients
// against numpy, and the annotators reached through the registries.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "algo/Algo.h"
#include "algo/annotator/AnnotatedSite.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/RawData.h"
#include "algo/annotator/SamReads.h"
#include "algo/annotator/SiteAnnotators.h"
#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "support/TestSupport.h"

namespace SiteAnnotators_test {

using namespace olvex::test;

namespace {

const char* const kSamHeader = kSiteSamHeader;

// One SAM record on chr1; pos1 is 1-based, quals "I" unless given.
std::string sam(const char* name, int flag, int pos1, int mapq, const std::string& cigar, int mpos1, int tlen,
                const std::string& seq, const char* rg = "rg1", std::string quals = "") {
    return siteSam(name, flag, pos1, mapq, cigar, seq, rg, std::move(quals), mpos1, tlen);
}

constexpr int32_t kPos = AnnotatedSite::kPos;

// A site at kPos of chr1 whose reference continues with 20 G's.
struct Site : AnnotatedSite {
    Site(std::string refBases, std::vector<std::string> altBases, std::vector<GenotypeLikelihoods> samples,
         int32_t mask = -1)
        : AnnotatedSite(std::move(refBases), std::move(altBases), std::move(samples), mask) {
        window = refText + std::string(20, 'G');
    }
};

GenotypeLikelihoods diploid(std::vector<double> gl) { return {2, std::move(gl)}; }

const double kNaN = std::nan("");

// ---------------------------------------------------------------------------

TEST(SiteAnnotators, AlleleCountsAndGQStatistics) {
    const std::vector<std::string> keys = {"AN", "AC", "AF", "MLEAC", "MLEAF", "CCC", "NCC", "GQ_MEAN", "GQ_STDDEV"};
    struct Case {
        const char* name;
        std::vector<std::string> alts;
        std::vector<GenotypeLikelihoods> samples;
        std::vector<int> mle;
        const char* expected;  // INFO and FORMAT columns
    } cases[] = {
        {"one het sample: AF 0.500, no GQ_STDDEV with one GQ",
         {"C"},
         {diploid({-3, 0, -3})},
         {1},
         "AC=1;AF=0.500;AN=2;GQ_MEAN=30.00;MLEAC=1;MLEAF=0.500;NCC=0\tGT:GQ:PL\t0/1:30:30,0,30"},
        {"the only sample becomes a no-call: no AN, AC or AF", {"C"}, {diploid({0, 0, 0})}, {0}, "NCC=1\tGT\t./."},
        {"two GQs give a standard deviation; a haploid sample counts its one copy",
         {"C"},
         {diploid({-1, 0, -5}), diploid({0, -3, -6}), {1, {-4, 0}}},
         {1},
         "AC=2;AF=0.400;AN=5;GQ_MEAN=26.67;GQ_STDDEV=15.28;MLEAC=1;MLEAF=0.200;NCC=0\tGT:GQ:PL\t0/1:10:10,0,"
         "50\t0/0:30:0,30,60\t1:40:40,0"},
        {"a dropped allele is skipped; the kept one is numbered 1",
         {"", "G"},
         {diploid({-9, -9, -9, -9, -9, 0}), {2, {}}},
         {0, 2},
         "AC=2;AF=1.000;AN=2;GQ_MEAN=90.00;MLEAC=2;MLEAF=1.000;NCC=1\tGT:GQ:PL\t1/1:90:90,90,0\t./.:.:."},
        {"no alternate allele: no counts", {}, {diploid({0})}, {}, "NCC=0\tGT\t0/0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site site("A", c.alts, c.samples);
        site.counts.mleCounts = c.mle;
        EXPECT_EQ(site.annotate(keys), c.expected);
    }
}

TEST(SiteAnnotators, MapqZeroReads) {
    ASSERT_TRUE(requireProgram("samtools"));
    const std::string seq(50, 'A');
    // Reads around 0-based position 100 (1-based 101).
    const std::string covering = sam("a", 0, 81, 60, "50M", 0, 0, seq) + sam("b", 0, 91, 0, "50M", 0, 0, seq, "rg2");
    // Ends before the site; a short fragment cut before the site (its
    // forward read of template length 15 reaches 1-based 75 .. 89). Records
    // go by position.
    const std::string away = sam("c", 0, 41, 0, "50M", 0, 0, seq) + sam("d", 99, 75, 0, "50M", 80, 15, seq);
    struct Case {
        const char* name;
        std::string records;
        bool pileup;
        std::vector<std::vector<double>> rows;
        std::string alt;
        const char* expected;
    } cases[] = {
        {"reads cover the site, none with MAPQ 0: MQ0 written as 0",
         sam("a", 0, 81, 60, "50M", 0, 0, seq),
         true,
         {},
         "C",
         "MQ0=0"},
        {"pileup: reads not reaching the site left out", away + covering, true, {}, "C", "MQ0=1"},
        {"pileup: no read covers the site", away, true, {}, "C", "."},
        // An unmapped read placed at the site has no alignment there.
        {"pileup: an unmapped read placed at the site",
         covering + sam("u", 69, 101, 0, "*", 101, 0, seq),
         true,
         {},
         "C",
         "MQ0=1"},
        // An indel site counts the scored clips: a positive NaN row is left
        // out, a negative one counts.
        {"clips", away + covering, false, {{kNaN, 0}, {-1, 0}, {0, -1}, {-std::nan(""), 0}}, "AT", "MQ0=2"},
        {"clips all left out", covering, false, {{kNaN, 0}, {kNaN, 0}}, "AT", "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SamReads reads(kSamHeader + c.records);
        Site site("A", {c.alt}, {diploid({0, -2, -4}), diploid({0, -2, -4})});
        site.attach(reads, c.pileup, c.rows);
        const std::string out = site.annotate({"MQ0"});
        EXPECT_EQ(out.substr(0, out.find('\t')), c.expected);
    }
}

TEST(SiteAnnotators, TandemRepeats) {
    struct Case {
        const char* ref;
        std::vector<std::string> alts;
        std::string window;  // reference from the site on
        const char* expected;
    } cases[] = {
        {"ATT", {"A"}, "ATTTTG", "RPA=4,2;RU=T;STR"},
        {"A", {"ATT"}, "ATTG", "RPA=2,4;RU=T;STR"},
        {"A", {"AAC"}, "AACACACG", "RPA=3,4;RU=AC;STR"},
        {"A", {"AAC", "AACAC"}, "AACACACG", "RPA=3,4,5;RU=AC;STR"},
        // The reference window ends inside the repeat: the run stops there.
        {"A", {"ATT"}, "ATT", "RPA=2,4;RU=T;STR"},
        // A SNP allele among indels: nothing.
        {"AT", {"A", "ATT", "GT"}, "ATTTG", "."},
        // The deletion leaves no copy of the unit, or the reference holds
        // none: nothing.
        {"AC", {"A"}, "ACGT", "."},
        {"AG", {"AGT"}, "AGCC", "."},
        // Only dropped alleles: empty unit, the flag and one 0.
        {"A", {""}, "AAAA", "RPA=0;RU=;STR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ref + std::string(" ") + c.window);
        std::vector<double> gl(size_t((c.alts.size() + 1) * (c.alts.size() + 2) / 2), -5);
        gl[1] = 0;
        Site site(c.ref, c.alts, {diploid(gl)}, 2);
        site.window = c.window;
        const std::string out = site.annotate({"RPA", "RU", "STR"});
        EXPECT_EQ(out.substr(0, out.find('\t')), c.expected);
    }

    // With the engine's reference the run goes on past the window's end,
    // so the counts do not hang on where the window ends: 600 T's after the
    // site (runs over several blocks of the reference), and T's up to the
    // contig's end.
    TempDir dir;
    const std::string before = randomBases(AnnotatedSite::kPos, 8);
    for (const auto& [chr1, run] : {std::pair<std::string, int>{before + "A" + std::string(600, 'T') + "GCA", 600},
                                    {before + "A" + std::string(700, 'T'), 700}}) {
        writeFile(dir.file("ref.fa"), ">chr1\n" + chr1 + "\n");
        runOk({"samtools", "faidx", dir.file("ref.fa")});
        FastaReference reference;
        reference.open(dir.file("ref.fa").c_str());
        for (const std::string& window : std::vector<std::string>{"A", "ATT", chr1.substr(AnnotatedSite::kPos, 300)}) {
            SCOPED_TRACE(std::to_string(run) + " T's, a window of " + std::to_string(window.size()));
            for (const auto& [ref, alt, counts] : {std::tuple<std::string, std::string, std::string>{
                                                       "A", "ATT", std::to_string(run) + "," + std::to_string(run + 2)},
                                                   {"ATT", "A", std::to_string(run) + "," + std::to_string(run - 2)}}) {
                std::vector<double> gl = {-5, 0, -5};
                Site site(ref, {alt}, {diploid(gl)}, 2);
                site.window = window;
                site.algoCtx.reference = &reference;
                const std::string out = site.annotate({"RPA", "RU", "STR"});
                EXPECT_EQ(out.substr(0, out.find('\t')), "RPA=" + counts + ";RU=T;STR") << ref << ">" << alt;
            }
        }
    }
}

// Mid-p of the excess-heterozygosity test by enumerating the heterozygote
// counts with exact fractions.
const char* const kExactHwe =
    "import sys\n"
    "from fractions import Fraction\n"
    "from math import factorial as f\n"
    "def midp(a,h,b):\n"
    "    n=a+h+b; rare=2*min(a,b)+h; common=2*n-rare\n"
    "    w={}\n"
    "    for k in range(rare%2,rare+1,2):\n"
    "        w[k]=Fraction(2**k*f(n),f((rare-k)//2)*f(k)*f((common-k)//2))\n"
    "    tot=sum(w.values())\n"
    "    return (Fraction(1,2)*w[h]+sum(v for k,v in w.items() if k>h))/tot\n"
    "for line in sys.stdin:\n"
    "    if line.strip(): print(repr(float(midp(*map(int,line.split())))))\n";

TEST(SiteAnnotators, ExcessHetPValueAgreesWithExactEnumeration) {
    ASSERT_TRUE(requirePython("fractions"));
    std::mt19937 rng(37);
    std::vector<std::array<int32_t, 3>> triples = {{1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {5, 0, 5}, {0, 30, 0}};
    for (int i = 0; i < 120; ++i) {
        std::uniform_int_distribution<int> d(0, i < 60 ? 8 : 60);
        triples.push_back({d(rng), d(rng), d(rng)});
    }
    std::string input;
    std::vector<double> ours;
    for (std::array<int32_t, 3> t : triples) {
        input += std::to_string(t[0]) + " " + std::to_string(t[1]) + " " + std::to_string(t[2]) + "\n";
        std::array<int32_t, 3> arg = t;
        ours.push_back(hweExcessHetPValue(arg));
        EXPECT_EQ(arg[1], t[1]);
        EXPECT_EQ(std::min(arg[0], arg[2]), arg[0]);
    }
    CommandResult r = run({python3(), "-c", kExactHwe}, input);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), triples.size());
    for (size_t i = 0; i < triples.size(); ++i) {
        const double exact = std::stod(lines[i]);
        EXPECT_NEAR(ours[i], exact, 1e-12 + 1e-9 * exact)
            << triples[i][0] << " " << triples[i][1] << " " << triples[i][2];
    }
    EXPECT_EQ(ours[0], 0.5);
}

// The inbreeding values of a site computed with numpy from the same
// likelihoods: posteriors, the best genotype by rounded PL, the expected
// counts and the exact test of the rounded posteriors.
const std::string kNumpyInbreeding =
    std::string(kExactHwe).substr(0, std::string(kExactHwe).find("for line")) +
    "import json\n"
    "import numpy as np\n"
    "for line in sys.stdin:\n"
    "    site=json.loads(line); kept=site['kept']; K=len(kept)\n"
    "    gl=np.array(site['gl'],dtype=float); N=len(gl)\n"
    "    pairs=[(i,j) for j in range(K) for i in range(j+1)]\n"
    "    g=gl[:,[kept[j]*(kept[j]+1)//2+kept[i] for i,j in pairs]]\n"
    "    post=10**(g-g.max(axis=1,keepdims=True)); post/=post.sum(axis=1,keepdims=True)\n"
    "    best=np.floor(-10*g+0.5).argmin(axis=1)\n"
    "    hr=ht=hv=0.0; tri=[0,0,0]; hs=np.zeros(K); hm=np.zeros(K)\n"
    "    for s in range(N):\n"
    "        i,j=pairs[best[s]]\n"
    "        if i>0 and j>0 and i!=j: tri[2]+=1; hv+=1\n"
    "        else:\n"
    "            a=1 if j==0 else j\n"
    "            ps=[post[s,pairs.index(x)] for x in ((0,0),(0,a),(a,a))]\n"
    "            hr+=ps[0]; ht+=ps[1]; hv+=ps[2]\n"
    "            for t in range(3): tri[t]+=int(np.floor(ps[t]+0.5))\n"
    "        for x,(i,j) in enumerate(pairs):\n"
    "            if i<j: hs[i]+=post[s,x]; hs[j]+=post[s,x]\n"
    "            else: hm[i]+=2*post[s,x]\n"
    "    out=[]\n"
    "    if N>=10:\n"
    "        p=(0.5*ht+hr)/(hv+hr+ht); out.append(1-ht/((1-p)*(2*N*p)))\n"
    "        tot=hs[0]+hm[0]+hs[1]+hm[1] if K==2 else 2*N\n"
    "        for k in range(1,K):\n"
    "            fr=(hs[k]+hm[k])/tot; out.append(1-hs[k]/((1-fr)*(2*N*fr)))\n"
    "    out.append(-10*np.log10(float(midp(*tri))))\n"
    "    print(' '.join(repr(float(v)) for v in out))\n";

TEST(SiteAnnotators, InbreedingAgreesWithNumpy) {
    ASSERT_TRUE(requirePython("numpy"));
    struct Shape {
        std::vector<std::string> alts;
        std::vector<int> kept;  // allele indexes that are not dropped
        int samples;
    } shapes[] = {
        {{"C"}, {0, 1}, 9},
        {{"C"}, {0, 1}, 10},
        {{"C", "G"}, {0, 1, 2}, 10},
        {{"C", "G"}, {0, 1, 2}, 25},
        {{"C", "", "T"}, {0, 1, 3}, 12},
        {{"C", "G"}, {0, 1, 2}, 1},
    };
    std::mt19937 rng(11);
    std::string input;
    std::vector<std::string> infos;
    for (const Shape& shape : shapes) {
        const size_t nGenotypes = (shape.alts.size() + 1) * (shape.alts.size() + 2) / 2;
        std::vector<GenotypeLikelihoods> samples;
        std::string json = "{\"kept\":[";
        for (size_t k = 0; k < shape.kept.size(); ++k) json += (k ? "," : "") + std::to_string(shape.kept[k]);
        json += "],\"gl\":[";
        for (int s = 0; s < shape.samples; ++s) {
            std::vector<double> gl(nGenotypes);
            for (double& v : gl) v = -std::uniform_real_distribution<double>(0.0, 4.0)(rng);
            // A likely genotype among the kept alleles, so calls vary.
            const int j = shape.kept[size_t(rng() % shape.kept.size())],
                      i = shape.kept[size_t(rng() % shape.kept.size())];
            gl[size_t(std::max(i, j) * (std::max(i, j) + 1) / 2 + std::min(i, j))] = -0.01 * double(rng() % 20);
            samples.push_back(diploid(gl));
            char buf[32];
            json += s ? ",[" : "[";
            for (size_t g = 0; g < gl.size(); ++g) {
                snprintf(buf, sizeof(buf), "%.17g", gl[g]);
                json += (g ? "," : "") + std::string(buf);
            }
            json += "]";
        }
        input += json + "]}\n";
        Site site("A", shape.alts, samples);
        const std::string out = site.annotate({"InbreedingCoeff", "AS_InbreedingCoeff", "ExcessHet"});
        infos.push_back(out.substr(0, out.find('\t')));
    }
    CommandResult r = run({python3(), "-c", kNumpyInbreeding}, input);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), infos.size());
    for (size_t i = 0; i < infos.size(); ++i) {
        SCOPED_TRACE(infos[i]);
        std::vector<double> want;
        std::istringstream in(lines[i]);
        for (double v; in >> v;) want.push_back(v);
        // Ours as written: ExcessHet=e;InbreedingCoeff=f, AS_InbreedingCoeff=a,b.
        std::map<std::string, std::vector<double>> got;
        std::istringstream items(infos[i]);
        for (std::string item; std::getline(items, item, ';');) {
            const size_t eq = item.find('=');
            std::istringstream values(item.substr(eq + 1));
            for (std::string v; std::getline(values, v, ',');) got[item.substr(0, eq)].push_back(std::stod(v));
        }
        const bool all = shapes[i].samples >= 10;
        ASSERT_EQ(got.count("InbreedingCoeff"), all ? 1u : 0u);
        ASSERT_EQ(got.count("AS_InbreedingCoeff"), all ? 1u : 0u);
        ASSERT_EQ(got.count("ExcessHet"), 1u);
        std::vector<double> flat;
        if (all) {
            flat.push_back(got["InbreedingCoeff"][0]);
            for (double v : got["AS_InbreedingCoeff"]) flat.push_back(v);
        }
        flat.push_back(got["ExcessHet"][0]);
        ASSERT_EQ(flat.size(), want.size());
        for (size_t k = 0; k < flat.size(); ++k) EXPECT_NEAR(flat[k], want[k], 0.00005 + 1e-9 * std::fabs(want[k]));
    }
}

TEST(SiteAnnotators, ExcessHetOfOneHomRefSample) {
    Site site("A", {"C"}, {diploid({0, -5, -9})});
    EXPECT_EQ(site.annotate({"InbreedingCoeff", "AS_InbreedingCoeff", "ExcessHet"}).substr(0, 16), "ExcessHet=3.0103");
}

// Selected keys of the coverage annotator.
const std::vector<std::string> kCoverageKeys = {"DP", "UDP", "MQ", "QD", "AS_MQ", "AS_QD"};

TEST(SiteAnnotators, CoverageFromReads) {
    ASSERT_TRUE(requireProgram("samtools"));
    // 1-based 81..130 and so on; the site is 1-based 101.
    auto at = [](char base, int pos1 = 81) {
        std::string s(50, 'A');
        s[size_t(101 - pos1)] = base;
        return s;
    };
    // S0: C at MAPQ 60, A at MAPQ 20; S1: A at MAPQ 255 (unknown, no MQ);
    // a read ending before the site; a short fragment of S0 cut before it
    // (counts in UDP only).
    const std::string basic = sam("d", 0, 41, 60, "50M", 0, 0, std::string(50, 'A')) +
                              sam("e", 99, 71, 60, "50M", 75, 15, std::string(50, 'A')) +
                              sam("a", 0, 81, 60, "50M", 0, 0, at('C')) + sam("b", 0, 81, 20, "50M", 0, 0, at('A')) +
                              sam("c", 0, 81, 255, "50M", 0, 0, at('A'), "rg2");
    const std::string ends = sam("d", 0, 41, 60, "50M", 0, 0, std::string(50, 'A'));
    // S0 with three reads of C: its AD leaves the reference by more than
    // one read.
    const std::string three = sam("a", 0, 81, 60, "50M", 0, 0, at('C')) + sam("b", 0, 81, 20, "50M", 0, 0, at('A')) +
                              sam("f", 0, 81, 60, "50M", 0, 0, at('C')) + sam("g", 0, 81, 60, "50M", 0, 0, at('C'));
    const std::vector<double> refRow = {0, -3}, altRow = {-3, 0};
    const std::vector<GenotypeLikelihoods> hetAndRef = {diploid({-3, 0, -3}), diploid({0, -3, -6})};
    struct Case {
        const char* name;
        std::string alt;
        std::string records;
        bool pileup;
        std::vector<std::vector<double>> rows;
        bool gvcf;
        const char* expected;  // INFO
    } cases[] = {
        {"pileup", "C", basic, true, {}, false, "AS_MQ=0.00;DP=3;MQ=44.72;QD=25.00;UDP=4"},
        {"pileup, every read ends before the site", "C", ends, true, {}, false, "."},
        {"pileup, depth from AD", "C", three, true, {}, false, "AS_MQ=0.00;AS_QD=12.50;DP=4;MQ=52.92;QD=12.50;UDP=4"},
        {"pileup, gvcf", "C", basic, true, {}, true, "AS_RAW_MQ=0.000|0.000;DP=3;QD=25.00;RAW_MQ=4000.00;UDP=4"},
        // Clips: a ref read at 60, alt reads at 20 and 40.
        {"clips",
         "C",
         sam("a", 0, 81, 60, "50M", 0, 0, at('A')) + sam("b", 0, 81, 20, "50M", 0, 0, at('C')) +
             sam("c", 0, 81, 40, "50M", 0, 0, at('C')),
         false,
         {refRow, altRow, altRow},
         false,
         "AS_MQ=31.62;AS_QD=16.67;DP=3;MQ=43.20;QD=16.67;UDP=3"},
        {"clips, gvcf",
         "C",
         sam("a", 0, 81, 60, "50M", 0, 0, at('A')) + sam("b", 0, 81, 20, "50M", 0, 0, at('C')) +
             sam("c", 0, 81, 40, "50M", 0, 0, at('C')),
         false,
         {refRow, altRow, altRow},
         true,
         "AS_RAW_MQ=3600.000|2000.000;DP=3;QD=16.67;RAW_MQ=5600.00;UDP=3"},
        // Insertions seen by a pileup caller with clips: two reads each way;
        // a 7-base event divides QD by 7 / 3, a 2-base one does not.
        {"pileup and clips, long insertion",
         "AGGGGGGG",
         three,
         true,
         {refRow, refRow, altRow, altRow},
         false,
         "AS_MQ=0.00;AS_QD=12.50;DP=4;MQ=52.92;QD=5.36;UDP=4"},
        {"pileup and clips, short insertion",
         "AGG",
         three,
         true,
         {refRow, refRow, altRow, altRow},
         false,
         "AS_MQ=0.00;AS_QD=12.50;DP=4;MQ=52.92;QD=12.50;UDP=4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SamReads reads(kSamHeader + c.records);
        Site site("A", {c.alt}, hetAndRef);
        site.counts.log10PosteriorAC0 = -5;
        site.counts.log10AbsentByAllele = {-9};  // fewer than two: the site's value serves
        site.attach(reads, c.pileup, c.rows);
        std::vector<std::string> keys = kCoverageKeys;
        if (c.gvcf) keys.push_back("AS_RAW_MQ");
        const std::string out = site.annotate(keys, {}, c.gvcf);
        EXPECT_EQ(out.substr(0, out.find('\t')), c.expected);
        // GVCF output declares the raw forms and MIN_DP, never MQ.
        const char *number, *type, *description;
        EXPECT_EQ(site.header.getInfo("MQ", number, type, description), !c.gvcf);
        EXPECT_EQ(site.header.getInfo("RAW_MQ", number, type, description), c.gvcf);
        EXPECT_EQ(site.header.getFormat("MIN_DP", number, type, description), c.gvcf);
    }
}

// Joint genotyping: the record carries the inputs' merged sums; MQ comes
// from RAW_MQ over DP less the MIN_DP of the hom-ref samples, and the raw
// keys and every MIN_DP go.
TEST(SiteAnnotators, CoverageOfMergedRecord) {
    Site site("A", {"C"}, {diploid({0, -3, -6}), diploid({0, -3, -6}), diploid({-3, 0, -3})});
    site.counts.log10PosteriorAC0 = -5;
    site.rec.addInfoString("DP", "100");
    site.rec.addInfoString("RAW_MQ", "360000.0");
    site.rec.addInfoString("AS_RAW_MQ", "3600.000|14400.000");
    site.rec.setFormatString("S0", "MIN_DP", "10");
    site.rec.setFormatString("S1", "MIN_DP", "20");
    site.rec.setFormatString("S2", "DP", "7");
    site.rec.setFormatString("S2", "AD", "1");
    site.rec.setFormatString("S2", "AD", "4");
    const std::string out = site.annotate(kCoverageKeys);
    EXPECT_EQ(out.substr(0, out.find('\t')), "AS_MQ=60.00;AS_QD=10.00;DP=100;MQ=71.71;QD=10.00");
    EXPECT_EQ(out.find("MIN_DP"), std::string::npos) << out;

    // Without AD the depth of QD is the variant samples' DP.
    Site noAD("A", {"C"}, {diploid({0, -3, -6}), diploid({-3, 0, -3})});
    noAD.rec.addInfoString("DP", "30");
    noAD.rec.addInfoString("RAW_MQ", "36000");
    noAD.rec.setFormatString("S0", "MIN_DP", "10");
    noAD.rec.setFormatString("S1", "DP", "7");
    const std::string out2 = noAD.annotate(kCoverageKeys);
    EXPECT_EQ(out2.substr(0, out2.find('\t')), "DP=30;MQ=42.43;QD=7.14");

    // An MQ already present is kept, and no raw sum is turned into one.
    Site kept("A", {"C"}, {diploid({-3, 0, -3})});
    kept.rec.addInfoString("DP", "30");
    kept.rec.addInfoString("MQ", "55.00");
    kept.rec.addInfoString("RAW_MQ", "36000");
    const std::string out3 = kept.annotate({"DP", "MQ"});
    EXPECT_EQ(out3.substr(0, out3.find('\t')), "DP=30;MQ=55.00");
}

TEST(SiteAnnotators, MedianMetrics) {
    ASSERT_TRUE(requireProgram("samtools"));
    std::string q50(50, 'I');
    std::string qa = q50, qb = q50;
    qa[20] = 'A';  // quality 32 at the site
    qb[20] = '5';  // quality 20
    const std::string seq(50, 'A');
    const std::string records =
        // S0: reference reads with fragments 300 and 310, one at MAPQ 0 (left
        // out), one whose margin is too small (left out).
        sam("r1", 99, 81, 60, "50M", 331, 300, seq) + sam("r2", 147, 81, 60, "50M", 1, -310, seq) +
        sam("r3", 99, 81, 0, "50M", 331, 250, seq) + sam("r4", 99, 81, 60, "50M", 331, 260, seq) +
        // S0 alternate reads: the site at offset 20 of a plain read 20 bases
        // from its start, and behind a 5-base soft clip 15 aligned bases
        // from its start.
        sam("a1", 99, 81, 30, "50M", 331, 200, seq, "rg1", qa) +
        // S1: one reference read.
        sam("s1", 99, 81, 60, "50M", 331, 280, seq, "rg2") + sam("a2", 99, 86, 50, "5S45M", 331, 0, seq, "rg1", qb);
    SamReads reads(kSamHeader + records);
    const std::vector<double> ref = {0, -3, -3}, alt = {-3, 0, -3};
    Site site("A", {"C", "T"}, {diploid({-3, 0, -3, -5, -5, -5}), diploid({0, -3, -6, -3, -6, -6})});
    site.attach(reads, false, {ref, ref, ref, {0, -0.1, -3}, alt, ref, alt});
    const std::string out = site.annotate({}, {"MFRL", "MBQ", "MPOS", "MMQ"});
    EXPECT_EQ(out,
              ".\tGT:AD:DP:GQ:MBQ:MFRL:MMQ:MPOS:PL\t0/1:3,2,0:5:30:26,0:305,100,0:40,0:18,0:30,0,30,50,50,50\t"
              "0/0:1,0,0:1:30:0,0:280,0,0:0,0:0,0:0,30,60,30,60,60");
}

// Every key of the annotators' tables resolves to its class's builder, with
// the raw-data kinds of joint genotyping.
TEST(SiteAnnotators, RegistriesServeEveryKey) {
    struct Key {
        int kind;
        const char* id;
        const char* rawKind;  // "" none, else the class name
    } keys[] = {
        {ANNOTATION_INFO, "AN", ""},
        {ANNOTATION_INFO, "AC", ""},
        {ANNOTATION_INFO, "AF", ""},
        {ANNOTATION_INFO, "MLEAC", ""},
        {ANNOTATION_INFO, "MLEAF", ""},
        {ANNOTATION_INFO, "DP", "Sum"},
        {ANNOTATION_INFO, "UDP", "Sum"},
        {ANNOTATION_INFO, "MQ", "Median"},
        {ANNOTATION_INFO, "RAW_MQ", "Sum"},
        {ANNOTATION_INFO, "QD", ""},
        {ANNOTATION_INFO, "AS_MQ", "Median"},
        {ANNOTATION_INFO, "AS_RAW_MQ", "ASSum"},
        {ANNOTATION_INFO, "AS_QD", ""},
        {ANNOTATION_FORMAT, "MIN_DP", "Median"},
        {ANNOTATION_INFO, "CCC", ""},
        {ANNOTATION_INFO, "NCC", ""},
        {ANNOTATION_INFO, "GQ_MEAN", ""},
        {ANNOTATION_INFO, "GQ_STDDEV", ""},
        {ANNOTATION_INFO, "InbreedingCoeff", ""},
        {ANNOTATION_INFO, "AS_InbreedingCoeff", ""},
        {ANNOTATION_INFO, "ExcessHet", ""},
        {ANNOTATION_INFO, "MQ0", "Sum"},
        {ANNOTATION_INFO, "RPA", ""},
        {ANNOTATION_INFO, "RU", ""},
        {ANNOTATION_INFO, "STR", ""},
        {ANNOTATION_FORMAT, "MBQ", "Median"},
        {ANNOTATION_FORMAT, "MPOS", "Median"},
        {ANNOTATION_FORMAT, "MFRL", "Median"},
        {ANNOTATION_FORMAT, "MMQ", "Median"},
    };
    for (const Key& k : keys) {
        SCOPED_TRACE(k.id);
        const AnnotatorRegistry& registry =
            k.kind == ANNOTATION_INFO ? infoAnnotatorRegistry() : formatAnnotatorRegistry();
        AnnotatorBuilder* builder = selectAnnotatorBuilder(registry, k.id, nullptr);
        ASSERT_NE(builder, nullptr);
        bool declared = false;
        for (const AnnotationRow* row = builder->rows; row->id; ++row)
            declared |= row->kind == k.kind && std::string(row->id) == k.id;
        EXPECT_TRUE(declared);
        std::unique_ptr<Annotator::RawData> raw(builder->newRawData(k.id));
        const std::string kind = !raw                                                        ? ""
                                 : dynamic_cast<SumRawData*>(raw.get())                      ? "Sum"
                                 : dynamic_cast<MedianRawData*>(raw.get())                   ? "Median"
                                 : dynamic_cast<ASSumRawData<double>*>(raw.get()) != nullptr ? "ASSum"
                                                                                             : "other";
        EXPECT_EQ(kind, k.rawKind);
    }
    // AS_RAW_MQ sums one value per allele.
    std::unique_ptr<Annotator::RawData> raw(
        selectAnnotatorBuilder(infoAnnotatorRegistry(), "AS_RAW_MQ", nullptr)->newRawData("AS_RAW_MQ"));
    ASSERT_TRUE(raw->accumulate({0, 1}, "1.5|2", 5));
    ASSERT_TRUE(raw->accumulate({0, -1}, "1|7", 3));
    std::string key, value;
    ASSERT_TRUE(raw->format(key, value));
    EXPECT_EQ(key + "=" + value, "AS_RAW_MQ=2.500|2.000");
}

}  // namespace

}  // namespace SiteAnnotators_test
