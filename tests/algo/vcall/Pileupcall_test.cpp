// The pileup caller: its command line through the executable (help,
// every rejection with its text, the numbers that pass, --merge against
// bcftools concat), the likelihood tables against an independent numpy
// evaluation (pileup_lookup_oracle.py), the accumulation of reads from SAM
// fixtures (capping by MAPQ, 'N' bases, deletions, the mate-overlap clip,
// overlapping mates), the SSE2 row additions against the plain loop, SNP
// genotyping of hand-set rows, indel candidates from SAM fixtures, indel
// genotype likelihoods against an independent evaluation
// (pileup_indel_oracle.py), and whole runs checked with bcftools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/vcall/Pileupcall.h"
#include "readdata/BamInputSet.h"
#include "readdata/Contig.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadList.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "support/TestSupport.h"

namespace Pileupcall_test {

using namespace olvex::test;

namespace {

// ---------------------------------------------------------------- command line

TEST(PileupcallCommandLine, HelpNamesTheAlgoTwiceAndHidesTheUnlistedOptions) {
    CommandResult r = run(withOlvex({"--help", "--algo", "Pileupcall"}));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string text = r.out + r.err;
    EXPECT_NE(text.find("Usage for Pileupcall:\n  olvex -i input.bam -r reference.fasta [olvex_options] \\\n"
                        "         --algo Pileupcall [algo_options] output.vcf[.gz]\n\nOptions for Pileupcall:\n"),
              std::string::npos)
        << text;
    for (const char* shown : {"--annotation", "--dbsnp", "--var_type", "--call_conf", "--emit_conf", "--emit_mode",
                              "--min_base_qual", "--ploidy", "--given"})
        EXPECT_NE(text.find(shown), std::string::npos) << shown;
    for (const char* hidden : {"--merge", "--read_flag_mask", "--sample"})
        EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
}

TEST(PileupcallCommandLine, RejectionsAndAcceptedNumbers) {
    ASSERT_TRUE(requireProgram("bgzip"));
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir dir;
    const std::string ref = dataPath("sim/ref.fa"), bam = dataPath("sim/sim.bam"), out = dir.file("out.vcf");
    // A VCF whose chr1 has another length than the reference's.
    writeFile(dir.file("other.vcf"),
              "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
              "chr1\t5\t.\tA\tC\t.\tPASS\t.\n");
    runOk({"bgzip", "-f", dir.file("other.vcf")});
    runOk({"tabix", "-p", "vcf", dir.file("other.vcf.gz")});
    const std::vector<std::string> run1 = {"-t", "1", "-r", ref, "-i", bam, "--interval", "chr1:1-300"};
    struct Case {
        const char* what;
        std::vector<std::string> before;  // olvex's own options
        std::vector<std::string> algo;    // after --algo Pileupcall
        int status;
        std::string text;  // expected in standard error (empty: exit 0 expected)
    };
    const std::vector<Case> cases = {
        {"unknown option", run1, {"--bogus", out}, 1, "Pileupcall: unknown option"},
        {"unknown letter", run1, {"-x", out}, 1, "Pileupcall: unknown option"},
        {"missing output", run1, {}, 1, "Pileupcall: missing output file"},
        {"extra argument", run1, {out, dir.file("b.vcf")}, 1, "Pileupcall: extra argument after output"},
        {"merge with inputs",
         run1,
         {"--merge", out, dir.file("p.vcf")},
         1,
         "Pileupcall: --merge must not have input reference or bam files"},
        {"merge without partials", {}, {"--merge", out}, 1, "Pileupcall: no partial files for merge"},
        {"no reference", {"-i", bam}, {out}, 1, "Pileupcall: Missing reference"},
        {"nothing", {}, {out}, 1, "Pileupcall: Missing reference and bam input"},
        {"no reads", {"-r", ref}, {out}, 1, "Pileupcall: Missing bam input"},
        {"given contigs",
         run1,
         {"--given", dir.file("other.vcf.gz"), out},
         1,
         "Pileupcall: contigs in vcf " + dir.file("other.vcf.gz") + " are not compatible with the reference"},
        {"sample list",
         run1,
         {"--sample", "nobody,sampleA,sampleA", out},
         1,
         "Pileupcall: sample name nobody is not in input\nPileupcall: sample name sampleA is already specified\n"},
        {"emit mode", run1, {"--emit_mode", "gvcf", out}, 1, "Pileupcall: unknown emit mode gvcf"},
        {"variant type", run1, {"--var_type", "mnp", out}, 1, "Pileupcall: unknown variant type mnp"},
        {"min_base_qual -1",
         run1,
         {"--min_base_qual", "-1", out},
         1,
         "Pileupcall: min_base_qual val -1 is out of range [0, 93]"},
        {"min_base_qual 94",
         run1,
         {"--min_base_qual", "94", out},
         1,
         "Pileupcall: min_base_qual val 94 is out of range [0, 93]"},
        {"ploidy 0", run1, {"--ploidy", "0", out}, 1, "Pileupcall: ploidy val 0 is out of range [1, 32]"},
        {"ploidy beyond the tables",
         run1,
         {"--ploidy", "33", out},
         1,
         "Pileupcall: ploidy val 33 is out of range [1, 32]"},
        {"min_base_qual 0", run1, {"--min_base_qual", "0", "--ploidy", "1", out}, 0, ""},
        {"min_base_qual 93", run1, {"--min_base_qual", "93", "--ploidy", "1", out}, 0, ""},
        {"ploidy 3, case-insensitive words",
         run1,
         {"--ploidy", "3", "--var_type", "sNp", "--emit_mode", "ALL", "--call_conf", "10.5", "--emit_conf", "10.5",
          out},
         0,
         ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = c.before;
        words.insert(words.end(), {"--algo", "Pileupcall"});
        words.insert(words.end(), c.algo.begin(), c.algo.end());
        unlink(out.c_str());
        CommandResult r = run(withOlvex(words));
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.err.find(c.text), std::string::npos) << c.what << "\n" << r.err;
            EXPECT_NE(access(out.c_str(), F_OK), 0) << c.what << ": an output was left";
        }
    }
    // The sample warnings come before the one exception.
    CommandResult r = run(withOlvex({"-r", ref, "-i", bam, "--algo", "Pileupcall", "--sample", "x,y", out}));
    const size_t warnings = r.err.find("sample name y is not in input");
    ASSERT_NE(warnings, std::string::npos) << r.err;
    EXPECT_LT(warnings, r.err.find(": invalid sample list")) << r.err;
}

TEST(PileupcallCommandLine, MergeWritesWhatBcftoolsConcatGives) {
    ASSERT_TRUE(requireProgram("bcftools"));
    ASSERT_TRUE(requireProgram("bgzip"));
    TempDir dir;
    const std::string header =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n##contig=<ID=chr2,length=1000>\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n";
    // Each partial records its shard's regions.
    auto shard = [&](const std::string& regions) {
        const size_t columns = header.find("#CHROM");
        return header.substr(0, columns) + "##ZelkorinPartial=regions=" + regions + ";options=--algo=Pileupcall\n" +
               header.substr(columns);
    };
    writeFile(
        dir.file("a.vcf"),
        shard("chr1:1-25") + "chr1\t10\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\nchr1\t20\t.\tG\tT\t40\tPASS\t.\tGT\t1/1\n");
    writeFile(dir.file("b.vcf"),
              shard("chr1:26-1000,chr2:1-1000") +
                  "chr1\t30\t.\tC\tA\t30\tPASS\t.\tGT\t0/1\nchr2\t5\t.\tT\tG\t60\tPASS\t.\tGT\t0/1\n");
    ASSERT_TRUE(requireProgram("tabix"));
    for (const char* p : {"a.vcf", "b.vcf"}) {
        runOk({"bgzip", "-f", dir.file(p)});
        runOk({"tabix", "-p", "vcf", dir.file(p) + ".gz"});
    }
    const std::string out = dir.file("out.vcf.gz");
    CommandResult r =
        run(withOlvex({"--algo", "Pileupcall", "--merge", out, dir.file("a.vcf.gz"), dir.file("b.vcf.gz")}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string ours = runOk({"bcftools", "view", "--no-version", "-H", out});
    const std::string theirs = runOk({"bash", "-c",
                                      "bcftools concat --no-version " + dir.file("a.vcf.gz") + " " +
                                          dir.file("b.vcf.gz") + " | bcftools view --no-version -H"});
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(splitLines(ours).size(), 4u);
}

// ---------------------------------------------------------------- tables

// Rows of sampled entries against the oracle, to 1e-12; a quality-0 read in
// a paired entry stands for no observation.
TEST(PileupLookup, RowsAgreeWithAnIndependentEvaluation) {
    ASSERT_TRUE(requirePython("numpy"));
    struct Entry {
        int ploidy;
        bool paired;
        int q1, q2, b1, b2;
    };
    std::vector<Entry> entries;
    for (int ploidy = 1; ploidy <= 4; ++ploidy)
        for (int q : {0, 1, 17, 30, 41, 93, 255})
            for (int b = 0; b < 4; ++b) entries.push_back({ploidy, false, q, 0, b, 0});
    for (auto [q1, q2] : std::vector<std::pair<int, int>>{{30, 25}, {0, 30}, {30, 0}, {0, 0}, {17, 255}, {2, 60}})
        for (int b1 = 0; b1 < 4; ++b1)
            for (int b2 = 0; b2 < 4; ++b2) entries.push_back({2, true, q1, q2, b1, b2});
    std::ostringstream request;
    for (const Entry& e : entries) {
        if (e.paired)
            request << "paired " << e.q1 << ' ' << e.q2 << ' ' << e.b1 << ' ' << e.b2 << '\n';
        else
            request << "single " << e.ploidy << ' ' << e.q1 << ' ' << e.b1 << '\n';
    }
    CommandResult res =
        run({python3(), std::string(OLVEX_TEST_SRC) + "/algo/vcall/pileup_lookup_oracle.py"}, request.str());
    ASSERT_EQ(res.status, 0) << res.err;
    const std::vector<std::string> lines = splitLines(res.out);
    ASSERT_EQ(lines.size(), entries.size());

    const int strides[5] = {0, 4, 10, 20, 36};
    std::map<int, std::unique_ptr<PileupLookup>> tables;
    for (int ploidy = 1; ploidy <= 4; ++ploidy) {
        PileupParam param;
        param.ploidy = ploidy;
        tables[ploidy] = std::make_unique<PileupLookup>();
        PileupLookup::init(*tables[ploidy], param);
        const PileupLookup& t = *tables[ploidy];
        EXPECT_EQ(t.genotypeStride, strides[ploidy]);
        EXPECT_EQ(t.paired != nullptr, ploidy == 2);
        EXPECT_EQ(t.tableBytes(), ploidy == 2 ? 83968000u : size_t(1024 * strides[ploidy] * 8));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(t.rows) % 16, 0u);
    }
    for (size_t n = 0; n < entries.size(); ++n) {
        const Entry& e = entries[n];
        const PileupLookup& t = *tables[e.ploidy];
        const double* row = e.paired ? t.pairedRow(e.q1, e.q2, e.b1, e.b2) : t.singleRow(e.q1, e.b1);
        std::istringstream in(lines[n]);
        std::vector<double> expected;
        std::string word;
        while (in >> word) expected.push_back(word == "-inf" ? -INFINITY : std::stod(word));
        ASSERT_EQ(expected.size() + (expected.size() & 1), size_t(t.genotypeStride)) << lines[n];
        for (size_t g = 0; g < size_t(t.genotypeStride); ++g) {
            const std::string where = "entry " + std::to_string(n) + " genotype " + std::to_string(g);
            if (g >= expected.size()) {
                EXPECT_EQ(row[g], 0.0) << where << " (padding)";
            } else if (std::isinf(expected[g])) {
                EXPECT_EQ(row[g], expected[g]) << where;
            } else {
                EXPECT_NEAR(row[g], expected[g], 1e-12) << where;
            }
        }
    }
}

TEST(PileupLookup, VectorRowAddsMatchThePlainLoop) {
    for (int stride : {4, 10, 20, 36}) {
        alignas(16) double a[36], b[36], src[36];
        for (int k = 0; k < stride; ++k) {
            a[k] = b[k] = -0.37 * k;
            src[k] = k % 3 == 0 ? -INFINITY : -1.0 / (k + 1);
        }
        addPileupRow(a, src, stride);
        addPileupRowPlain(b, src, stride);
        for (int k = 0; k < stride; ++k) EXPECT_EQ(a[k], b[k]) << stride << ' ' << k;
    }
}

// ---------------------------------------------------------------- accumulation

const char kRef[] =
    "ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTAC"   // 0..49
    "GTTGCANNNNACGGTCATGCATGCAAGGTTCCAAGTRACGTAGGATCCAG";  // 50..99: N run 56..59, 'R' at 86

// ref.fa (`reference` as chr1, with its index) and in.bam (the records
// under a header of two samples, sorted and indexed) in `dir`.
void writeFixture(const TempDir& dir, const std::string& records, const std::string& reference = kRef) {
    const std::string n = std::to_string(reference.size());
    writeFile(dir.file("ref.fa"), ">chr1\n" + reference + "\n");
    writeFile(dir.file("ref.fa.fai"), "chr1\t" + n + "\t6\t" + n + "\t" + std::to_string(reference.size() + 1) + "\n");
    writeFile(dir.file("in.sam"), "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:" + n +
                                      "\n@RG\tID:rg1\tSM:s1\n@RG\tID:rg2\tSM:s2\n" + records);
    runOk({"samtools", "sort", "--no-PG", "-o", dir.file("in.bam"), dir.file("in.sam")});
    runOk({"samtools", "index", dir.file("in.bam")});
}

// A small reference, a BAM of SAM records with two samples, and one
// Pileupcall engine whose window is the whole contig.
struct Rig {
    Rig(const std::string& records, std::vector<std::string> options, const std::string& bases = kRef)
        : contig{"chr1", 0, int32_t(bases.size())} {
        writeFixture(dir, records, bases);
        reference.open(dir.file("ref.fa").c_str());
        input.reset(BAMHandle::open(dir.file("in.bam").c_str(), nullptr, true));
        std::vector<BAMHandle*> inputs = {input.get()};
        cache = std::make_unique<ReadCache>(inputs, nullptr);
        runCtx.reference = &reference;
        runCtx.cache = cache.get();
        runCtx.commandLine = "olvex";
        options.insert(options.begin(), "Pileupcall");
        options.push_back(dir.file("out.vcf"));
        std::vector<char*> argv;
        for (auto& w : options) argv.push_back(w.data());
        argv.push_back(nullptr);
        algo.reset(dynamic_cast<Pileupcall*>(
            algoRegistry().at("Pileupcall")->create(&runCtx, int(options.size()), argv.data())));
        algo->open();
        threadCtx = runCtx;
        threadCtx.shard.contig = "chr1";
        threadCtx.shard.start = 0;
        threadCtx.shard.end = uint32_t(bases.size());
        threadCtx.contig = &contig;
        engine = std::make_unique<Pileupcall::Engine>(&threadCtx, algo.get());
        engine->start();
        engine->refBases.assign(bases.begin(), bases.end());
        engine->refStart = 0;
        engine->refEnd = int32_t(bases.size());
        engine->refWindow = engine->refBases.data();
        engine->resetWorkspace(int(bases.size()));

        // The records as the engine's reads, with their read groups.
        again.reset(BAMHandle::open(dir.file("in.bam").c_str(), nullptr, false));
        bamSet.merge({again.get()}, nullptr);
        BamRecordPtr owned = makeBamRecord();
        bam1_t* rec = owned.get();
        while (again->readRecord(rec) > 0) {
            ReadGroup* group = nullptr;
            if (const uint8_t* rg = bam_aux_find(rec, "RG")) {
                auto it = bamSet.readGroupIndex.find(bam_aux_string(rg));
                if (it != bamSet.readGroupIndex.end()) group = &bamSet.readGroups[size_t(it->second)];
            }
            owners.push_back(std::make_unique<BAMRead>(rec, group, false, 0));
            reads.push_back(owners.back().get());
        }
    }
    ~Rig() {
        engine.reset();
        algo->close();
    }

    // The records of the shard's part.
    std::vector<std::string> records() {
        std::unique_ptr<VariantCallAlgo::Result> r(engine->stop());
        std::vector<std::string> out;
        for (const std::string& l : splitLines(readFile(r->part.path())))
            if (!l.empty() && l[0] != '#') out.push_back(l);
        return out;
    }

    TempDir dir;
    FastaReference reference;
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadCache> cache;
    AlgoContext runCtx, threadCtx;
    Contig contig;
    std::unique_ptr<Pileupcall> algo;
    std::unique_ptr<Pileupcall::Engine> engine;
    std::unique_ptr<BAMHandle> again;
    BamInputSet bamSet;
    std::vector<std::unique_ptr<BAMRead>> owners;
    ReadList reads;
};

// One SAM record: quality letters from `quals` (phred + 33), read group rg1
// unless given.
std::string sam(const std::string& name, int flag, int pos1, int mapq, const std::string& cigar, int mpos1, int tlen,
                const std::string& seq, const std::string& quals, const char* rg = "rg1") {
    std::ostringstream o;
    o << name << '\t' << flag << "\tchr1\t" << pos1 << '\t' << mapq << '\t' << cigar << '\t' << (mpos1 ? "=" : "*")
      << '\t' << mpos1 << '\t' << tlen << '\t' << seq << '\t' << quals << "\tRG:Z:" << rg << '\n';
    return o.str();
}

std::string ref(int from, int n) { return std::string(kRef + from, size_t(n)); }
std::string quals(int n, int q) { return std::string(size_t(n), char(33 + q)); }
int code(int pos) { return kPileupBaseCode[uint8_t(kRef[pos])]; }

// What one position should hold: depth, deletions and the rows that add up
// to its likelihoods (single (q, base) or paired (q1, q2, base1, base2)).
struct Expect {
    int pos;
    int depth;
    int deletions;
    std::vector<std::vector<int>> rows;
};

void checkPositions(const Rig& rig, int sample, const std::vector<Expect>& expects) {
    const PileupLookup& t = rig.algo->lookup;
    for (const Expect& e : expects) {
        EXPECT_EQ(rig.engine->countsAt(e.pos)[0], e.depth) << "depth at " << e.pos;
        EXPECT_EQ(rig.engine->countsAt(e.pos)[1], e.deletions) << "deletions at " << e.pos;
        std::vector<double> sum(size_t(t.genotypeStride), 0.0);
        for (const std::vector<int>& r : e.rows) {
            const double* row = r.size() == 2 ? t.singleRow(r[0], r[1]) : t.pairedRow(r[0], r[1], r[2], r[3]);
            for (size_t g = 0; g < sum.size(); ++g) sum[g] += row[g];
        }
        const double* got = rig.engine->rowAt(sample, e.pos);
        for (size_t g = 0; g < sum.size(); ++g) EXPECT_EQ(got[g], sum[g]) << "row at " << e.pos << " genotype " << g;
    }
}

TEST(PileupAccumulation, SingleReads) {
    ASSERT_TRUE(requireProgram("samtools"));
    // r1: MAPQ 10 caps its Q30 bases below 17; r2: MAPQ 60, an 'N' at 3 and
    // a 'G' (code 2) at 4; r3: two deleted bases at 12-13, then bases across
    // the N run; r4: another sample's read, a Q17 base at 0.
    std::string r2 = ref(0, 10);
    r2[3] = 'N';
    r2[4] = 'G';
    std::string r2q = quals(10, 30);
    r2q[5] = char(33 + 16);  // below the threshold: depth only
    const std::string records = sam("r1", 0, 1, 10, "10M", 0, 0, ref(0, 10), quals(10, 30)) +
                                sam("r2", 0, 1, 60, "10M", 0, 0, r2, r2q) +
                                sam("r3", 0, 9, 60, "4M2D50M", 0, 0, ref(8, 4) + ref(14, 50), quals(54, 35)) +
                                sam("r4", 0, 1, 60, "2M", 0, 0, ref(0, 2), quals(2, 17), "rg2");
    Rig rig(records, {"--ploidy", "1"});
    rig.engine->addSingleReads(rig.reads, 0, 100);
    // Depths count every sample's bases.
    checkPositions(rig, 0,
                   {{0, 3, 0, {{30, 0}}},
                    {3, 2, 0, {}},
                    {4, 2, 0, {{30, 2}}},
                    {5, 2, 0, {}},
                    {8, 3, 0, {{30, 0}, {35, 0}}},
                    {12, 0, 1, {}},
                    {13, 0, 1, {}},
                    {55, 1, 0, {{35, code(55)}}},
                    {57, 0, 0, {}},
                    {63, 1, 0, {{35, code(63)}}}});
    checkPositions(rig, 1, {{0, 3, 0, {{17, 0}}}, {1, 3, 0, {{17, 1}}}});

    // The plain loop adds the same rows.
    std::vector<double> vectorRows(rig.engine->rowAt(0, 0), rig.engine->rowAt(0, 100));
    rig.engine->resetWorkspace(100);
    rig.engine->addRow = addPileupRowPlain;
    rig.engine->addSingleReads(rig.reads, 0, 100);
    EXPECT_EQ(std::vector<double>(rig.engine->rowAt(0, 0), rig.engine->rowAt(0, 100)), vectorRows);
}

TEST(PileupAccumulation, MateOverlapClip) {
    ASSERT_TRUE(requireProgram("samtools"));
    // A 25-base fragment read through into the adapter: the forward read at
    // 20 and the reverse read at 15 both keep only [20, 45).
    const std::string records = sam("f", 99, 21, 60, "30M", 16, 25, ref(20, 30), quals(30, 30)) +
                                sam("f", 147, 16, 60, "30M", 21, -25, ref(15, 30), quals(30, 30)) +
                                // A long insert: nothing clipped.
                                sam("g", 97, 61, 60, "10M", 200, 150, ref(60, 10), quals(10, 30));
    Rig rig(records, {"--ploidy", "1"});
    rig.engine->addSingleReads(rig.reads, 0, 100);
    for (auto [pos, depth] :
         std::vector<std::pair<int, int>>{{15, 0}, {19, 0}, {20, 2}, {44, 2}, {45, 0}, {49, 0}, {69, 1}})
        EXPECT_EQ(rig.engine->countsAt(pos)[0], depth) << pos;

    struct ClipCase {
        int flag, pos, end, mpos, isize;
        uint32_t wb, we;  // the window [0, 100) afterwards
    };
    for (const ClipCase& c : std::vector<ClipCase>{
             {99, 20, 50, 15, 25, 0, 45},      // forward, short insert
             {147, 15, 45, 20, -25, 20, 100},  // reverse, mate further on
             {99, 20, 50, 15, 101, 0, 100},    // insert above 100
             {99, 20, 50, 15, 0, 0, 100},      // no insert size
             {83, 20, 50, 15, -400, 15, 100},  // every negative size qualifies: reverse read
             {67, 20, 50, 15, 25, 0, 100},     // both forward
             {115, 20, 50, 15, 25, 0, 100},    // both reverse
             {105, 20, 50, 15, 25, 0, 100},    // mate unmapped
             {98, 20, 50, 15, 25, 0, 100},     // not paired
         }) {
        Read read;
        read.flag = uint16_t(c.flag);
        read.pos = c.pos;
        read.end = c.end;
        read.mpos = c.mpos;
        read.isize = c.isize;
        uint32_t wb = 0, we = 100;
        mateOverlapClip(read, wb, we);
        EXPECT_EQ(wb, c.wb) << c.flag << ' ' << c.isize;
        EXPECT_EQ(we, c.we) << c.flag << ' ' << c.isize;
    }
}

TEST(PileupAccumulation, OverlappingMates) {
    ASSERT_TRUE(requireProgram("samtools"));
    // Pair p: mates overlap on [30, 40); the first shows Q30, the second Q25;
    // the second has an 'N' at 32 and a deletion at 36; the first is below
    // the threshold at 34 (a paired row with quality 0 there).
    std::string second = ref(30, 6) + ref(37, 23);
    second[2] = 'N';
    std::string firstQ = quals(20, 30);
    firstQ[14] = char(33 + 5);
    const std::string records = sam("p", 99, 21, 60, "20M", 31, 200, ref(20, 20), firstQ) +
                                sam("p", 147, 31, 60, "6M1D23M", 21, -200, second, quals(29, 25));
    Rig rig(records, {});
    ReadList singles = rig.reads, pairs;
    extractOverlappingMates(singles, pairs);
    ASSERT_EQ(pairs.size(), 2u);
    ASSERT_TRUE(singles.empty());
    rig.engine->addMatePairs(pairs, 0, 100);
    const int b25 = code(25), b30 = code(30), b32 = code(32), b34 = code(34), b36 = code(36), b37 = code(37),
              b45 = code(45);
    const bool firstIsForward = pairs.front()->flag & 0x40;
    ASSERT_TRUE(firstIsForward);
    checkPositions(rig, 0,
                   {{25, 1, 0, {{30, b25}}},
                    {30, 2, 0, {{30, 25, b30, b30}}},
                    {32, 2, 0, {{30, b32}}},
                    {34, 2, 0, {{0, 25, b34, b34}}},
                    {36, 1, 1, {{30, b36}}},
                    {37, 2, 0, {{30, 25, b37, b37}}},
                    {45, 1, 0, {{25, b45}}}});
}

// ---------------------------------------------------------------- genotyping

// Ten values of a ploidy-2 row, all -5 but the listed genotypes.
void setRow(double* row, std::map<std::string, double> values) {
    static const char* const kGenotypes[] = {"AA", "AC", "CC", "AG", "CG", "GG", "AT", "CT", "GT", "TT"};
    for (int g = 0; g < 10; ++g) {
        auto it = values.find(kGenotypes[g]);
        row[g] = it == values.end() ? -5.0 : it->second;
    }
}

std::string altLetters(const std::vector<Allele>& alts) {
    std::string s;
    for (const Allele& a : alts) s += a.bases[0];
    return s;
}

TEST(PileupGenotyping, HandSetRows) {
    ASSERT_TRUE(requireProgram("samtools"));
    Rig rig("", {"--emit_mode", "confident"});
    Pileupcall::Engine& e = *rig.engine;
    struct Case {
        const char* what;
        int pos;                               // reference base kRef[pos]
        std::map<std::string, double> s1, s2;  // empty: no data
        std::string alts;                      // letters, placeholder included
        std::vector<double> gl1;               // expected, when given
    };
    // kRef: 0 'A', 1 'C', 2 'G', 3 'T'.
    const std::vector<Case> cases = {
        {"the reference homozygote wins a tie", 1, {{"AA", -1}, {"CC", -1}}, {}, "A", {}},
        {"placeholder C for a reference A", 0, {{"AA", -0.5}}, {}, "C", {}},
        {"order of first appearance", 0, {{"AG", -0.2}}, {{"AT", -0.3}}, "GT", {}},
        {"both bases of a non-reference het",
         3,
         {{"AG", -0.04}, {"TT", -1.0}},
         {},
         "AG",
         {-1.0, -5.0, -5.0, -5.0, 0.0, -5.0}},
        {"rounded to tenths, best at 0", 1, {{"CT", -1.26}, {"TT", -2.04}, {"CC", -3.0}}, {}, "T", {-1.7, 0.0, -0.8}},
    };
    for (const Case& c : cases) {
        e.resetWorkspace(100);
        if (!c.s1.empty()) setRow(e.rowAt(0, c.pos), c.s1);
        if (!c.s2.empty()) setRow(e.rowAt(1, c.pos), c.s2);
        e.genotypeSnp(uint32_t(c.pos), 0, 100, rig.reads);
        EXPECT_EQ(altLetters(e.altAlleles), c.alts) << c.what;
        for (const GenotypeLikelihoods& g : e.genotypes) {
            if (g.gl.empty()) continue;
            double best = -INFINITY;
            for (double x : g.gl) {
                EXPECT_NEAR(x * 10, std::round(x * 10), 1e-9) << c.what;
                best = std::max(best, x);
            }
            EXPECT_EQ(best, 0.0) << c.what;
        }
        if (!c.gl1.empty()) {
            ASSERT_EQ(e.genotypes[0].gl.size(), c.gl1.size()) << c.what;
            for (size_t k = 0; k < c.gl1.size(); ++k) EXPECT_NEAR(e.genotypes[0].gl[k], c.gl1[k], 1e-12) << c.what;
        }
    }
    rig.records();

    // Emit mode decides what a reference-only site gives; an ambiguity
    // letter is never genotyped.
    for (const std::string mode : {"variant", "confident", "all"}) {
        e.start();
        e.emitMode = mode == "variant" ? EMIT_VARIANT : mode == "confident" ? EMIT_CONFIDENT : EMIT_ALL;
        e.resetWorkspace(100);
        setRow(e.rowAt(0, 1), {{"CC", 0.0}, {"AC", -4.0}});  // confident reference C
        e.genotypeSnp(1, 0, 100, rig.reads);
        setRow(e.rowAt(0, 86), {{"AG", 0.0}});  // 'R' in the reference
        e.genotypeSnp(86, 0, 100, rig.reads);
        e.genotypeSnp(10, 0, 100, rig.reads);  // no data
        std::vector<std::string> positions;
        for (const std::string& r : rig.records()) positions.push_back(r.substr(0, r.find('\t', 5)));
        const std::vector<std::string> expected = mode == "variant" ? std::vector<std::string>{}
                                                  : mode == "confident"
                                                      ? std::vector<std::string>{"chr1\t2"}
                                                      : std::vector<std::string>{"chr1\t2", "chr1\t11"};
        EXPECT_EQ(positions, expected) << mode;
    }
}

// ---------------------------------------------------------------- whole runs

std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string w; std::getline(in, w, '\t');) f.push_back(w);
    return f;
}

// Ten reads of sample s1 over [10, 50): a heterozygous A>G at 20 and a
// homozygous G>T at 30; the executable's calls agree with bcftools call.
TEST(PileupcallRun, CallsTheSnpsOfAFixture) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("bcftools"));
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir dir;
    std::string records;
    for (int k = 0; k < 10; ++k) {
        std::string seq = ref(10, 40);
        if (k % 2) seq[10] = 'G';
        seq[20] = 'T';
        records += sam("r" + std::to_string(k), k % 2 ? 16 : 0, 11, 60, "40M", 0, 0, seq, quals(40, 30));
    }
    writeFixture(dir, records);
    const std::string out = dir.file("out.vcf");
    CommandResult r =
        run(withOlvex({"-t", "1", "-r", dir.file("ref.fa"), "-i", dir.file("in.bam"), "--algo", "Pileupcall", out}));
    ASSERT_EQ(r.status, 0) << r.err;
    auto calls = [](const std::string& vcf) {
        std::vector<std::string> found;
        for (const std::string& l : splitLines(vcf)) {
            if (l.empty() || l[0] == '#') continue;
            const std::vector<std::string> f = splitTabs(l);
            found.push_back(f[1] + " " + f[3] + " " + f[4] + " " + f[9].substr(0, 3));
        }
        return found;
    };
    EXPECT_EQ(calls(readFile(out)), (std::vector<std::string>{"21 A G 0/1", "31 G T 1/1"}));
    const std::string theirs = runOk({"bash", "-c",
                                      "bcftools mpileup --no-version -Ou -f " + dir.file("ref.fa") + " " +
                                          dir.file("in.bam") + " 2>/dev/null | bcftools call --no-version -mv"});
    EXPECT_EQ(calls(theirs), calls(readFile(out)));

    // With indels on, the simulated reads' indels join the SNPs: every
    // record matches the reference (bcftools norm --check-ref e), and every
    // indel called is one of the simulation's.
    const std::string simRef = dataPath("sim/ref.fa"), both = dir.file("both.vcf.gz");
    r = run(withOlvex({"-t", "2", "-r", simRef, "-i", dataPath("sim/sim.bam"), "--interval",
                       "chr1:56001-64000,chr2:1-8000,chr3:29001-32000", "--algo", "Pileupcall", "--var_type", "All",
                       both}));
    ASSERT_EQ(r.status, 0) << r.err;
    runOk({"bcftools", "norm", "--no-version", "--check-ref", "e", "-f", simRef, "-Ou", "-o", "/dev/null", both});
    auto indels = [&](const std::string& vcf, const char* filter) {
        std::vector<std::string> found;
        const std::string text = runOk({"bash", "-c",
                                        "bcftools norm --no-version -m -any -f " + simRef + " " + vcf +
                                            " 2>/dev/null | bcftools view --no-version -H -v indels " + filter});
        for (const std::string& l : splitLines(text)) {
            if (l.empty()) continue;
            const std::vector<std::string> f = splitTabs(l);
            found.push_back(f[0] + ":" + f[1] + " " + f[3] + ">" + f[4]);
        }
        return found;
    };
    const std::vector<std::string> called = indels(both, "-i 'QUAL>=20'");
    const std::vector<std::string> truth = indels(dataPath("sim/sim.mutations.vcf"), "");
    EXPECT_GE(called.size(), 5u);
    for (const std::string& c : called)
        EXPECT_NE(std::find(truth.begin(), truth.end(), c), truth.end()) << c << " is not a simulated indel";
}

// A bgzipped, indexed VCF of chr1 records ("POS\tID\tREF\tALT\tFILTER"
// each) at `path` (+ ".gz").
std::string writeSitesVcf(const std::string& path, const std::vector<std::string>& records) {
    std::string text =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (const std::string& r : records) {
        std::vector<std::string> f = splitTabs(r);
        text += "chr1\t" + f[0] + "\t" + f[1] + "\t" + f[2] + "\t" + f[3] + "\t.\t" + f[4] + "\t.\n";
    }
    writeFile(path, text);
    runOk({"bgzip", "-f", path});
    runOk({"tabix", "-f", "-p", "vcf", path + ".gz"});
    return path + ".gz";
}

// "POS REF ALT" of each record (POS 0-based) of a site map.
std::string siteText(const std::map<uint32_t, std::vector<Pileupcall::Engine::AllelePair>>& sites) {
    std::string out;
    for (const auto& [pos, pairs] : sites) {
        out += (out.empty() ? "" : " ") + std::to_string(pos) + ":";
        for (size_t k = 0; k < pairs.size(); ++k)
            out += (k ? "," : "") +
                   std::string(pairs[k].ref.bases ? pairs[k].ref.bases : "", size_t(pairs[k].ref.length)) + ">" +
                   std::string(pairs[k].alt.bases ? pairs[k].alt.bases : "", size_t(pairs[k].alt.length));
    }
    return out;
}

// The given file's records of a window as SNP, indel and reference-only
// sites, and the window narrowed to them.
TEST(PileupGiven, RecordsBecomeSites) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir sites;
    const std::string given = writeSitesVcf(sites.file("given.vcf"),
                                            {
                                                "5\t.\tA\tG\tPASS",           // SNP
                                                "5\t.\tA\tT\tPASS",           // same position: the first wins
                                                "13\t.\tACG\tATG\t.",         // trimmed to C>T one base later
                                                "21\t.\tAT\tA,*\tPASS",       // the deletion alone
                                                "25\t.\tA\t<NON_REF>\tPASS",  // reference only
                                                "29\t.\tA\tC\tLowQual",       // ignored
                                                "33\t.\ta\tc\tPASS",          // lower case
                                                "37\t.\tA\tN\tPASS",          // 'N' dropped: reference only
                                                "41\t.\tA\t<DEL>\tPASS",      // unknown symbolic: reference only
                                                "45\t.\tAC\tGT\tPASS",        // MNP: no site, window kept
                                                "49\t.\tA\tA\tPASS",          // ALT equal to REF
                                                "61\t.\tA\tC,G\tPASS",        // two ALTs
                                                "81\t.\tA\tAGG,ATTGG\tPASS",  // insertions trimmed at the end
                                            });
    struct Case {
        const char* what;
        std::string varType;
        uint32_t begin, end;
        bool any;
        uint32_t newBegin, newEnd;
        std::string snps, indels, refs;
    } cases[] = {
        {"whole contig, both types", "both", 0, 100, true, 4, 81, "4:A>G 13:C>T 32:A>C 60:A>C,A>G",
         "20:AT>A 80:A>AGG,A>ATTGG", "24:A> 36:A> 40:A> 48:A>"},
        {"SNPs only", "snp", 0, 100, true, 4, 81, "4:A>G 13:C>T 32:A>C 60:A>C,A>G", "", "24:A> 36:A> 40:A> 48:A>"},
        {"indels only", "indel", 0, 100, true, 4, 81, "", "20:AT>A 80:A>AGG,A>ATTGG", "24:A> 36:A> 40:A> 48:A>"},
        {"a record starting before the window is not its own", "both", 5, 14, true, 13, 14, "13:C>T", "", ""},
        {"only a LowQual record", "both", 26, 30, false, 30, 26, "", "", ""},
        {"no record", "both", 85, 100, false, 85, 100, "", "", ""},
    };
    for (const Case& c : cases) {
        Rig rig("", {"--given", given, "--var_type", c.varType, "--ploidy", "1"});  // small tables
        uint32_t begin = c.begin, end = c.end;
        EXPECT_EQ(rig.engine->collectGivenAlleles(begin, end), c.any) << c.what;
        EXPECT_EQ(begin, c.newBegin) << c.what;
        EXPECT_EQ(end, c.newEnd) << c.what;
        EXPECT_EQ(siteText(rig.engine->givenSnpSites), c.snps) << c.what;
        EXPECT_EQ(siteText(rig.engine->indelSites), c.indels) << c.what;
        EXPECT_EQ(siteText(rig.engine->givenRefSites), c.refs) << c.what;
        rig.records();
    }
}

// "POS REF ALT QUAL GT..." of a VCF's records.
std::vector<std::string> callsOf(const std::string& vcf) {
    std::vector<std::string> found;
    for (const std::string& l : splitLines(vcf)) {
        if (l.empty() || l[0] == '#') continue;
        std::vector<std::string> f = splitTabs(l);
        std::string call = f[1] + " " + f[2] + " " + f[3] + " " + f[4] + " " + (f[5] == "." ? "." : "q");
        for (size_t k = 9; k < f.size(); ++k) call += " " + f[k].substr(0, f[k].find(':'));
        found.push_back(call);
    }
    return found;
}

// Whole runs with a given file: only its sites are written, in each emit
// mode as the mode says; a site covered only by deletions and a
// reference-only site carry no likelihoods and a missing QUAL; sample s2
// has no reads.
TEST(PileupcallRun, GivenAllelesInEachEmitMode) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("bcftools"));
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir dir;
    // Ten reads over [10, 50) of sample s1, all with a deletion of 44: a het
    // A>G at 20 and a hom G>T at 30.
    std::string records;
    for (int k = 0; k < 10; ++k) {
        std::string seq = ref(10, 34) + ref(45, 5);
        if (k % 2) seq[10] = 'G';
        seq[20] = 'T';
        records += sam("r" + std::to_string(k), k % 2 ? 16 : 0, 11, 60, "34M1D5M", 0, 0, seq, quals(39, 30));
    }
    writeFixture(dir, records);
    const std::string given = writeSitesVcf(dir.file("given.vcf"), {
                                                                       "21\trs1\tA\tG\tPASS",
                                                                       "31\t.\tG\tT\tLowQual",
                                                                       "33\t.\tA\tC\tPASS",
                                                                       "45\t.\tA\tG\tPASS",
                                                                       "61\t.\tA\t<NON_REF>\tPASS",
                                                                   });
    const std::map<std::string, std::vector<std::string>> expected = {
        // A confident reference call at a given site has no variant quality
        // to pass the thresholds with: only emit mode all writes it.
        {"variant", {"21 . A G q 0/1 ./."}},
        {"confident", {"21 . A G q 0/1 ./."}},
        {"all", {"21 . A G q 0/1 ./.", "33 . A C q 0/0 ./.", "45 . A G . ./. ./.", "61 . A . . ./. ./."}},
    };
    for (const auto& [mode, calls] : expected) {
        const std::string out = dir.file(mode + ".vcf.gz");
        CommandResult r = run(withOlvex({"-t", "2", "-r", dir.file("ref.fa"), "-i", dir.file("in.bam"), "--algo",
                                         "Pileupcall", "--given", given, "--emit_mode", mode, out}));
        ASSERT_EQ(r.status, 0) << mode << r.err;
        EXPECT_EQ(callsOf(runOk({"bcftools", "view", "--no-version", out})), calls) << mode;
        EXPECT_EQ(runOk({"tabix", out, "chr1:21-21"}).substr(0, 8), "chr1\t21\t") << mode;
    }
}

// Samples chosen and ordered with --sample, IDs from --dbsnp, reads the
// mask always keeps out, and the deletion rule: a position is genotyped
// when its deletions are at most 5 % of its depth plus deletions.
TEST(PileupcallRun, SamplesKnownSitesMasksAndDeletions) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("bcftools"));
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir dir;
    std::string records;
    // s1: a het A>G at 20; s2: a hom A>G at 24; both over [10, 50).
    for (int k = 0; k < 10; ++k) {
        std::string seq = ref(10, 40);
        if (k % 2) seq[10] = 'G';
        records += sam("a" + std::to_string(k), k % 2 ? 16 : 0, 11, 60, "40M", 0, 0, seq, quals(40, 30), "rg1");
        seq = ref(10, 40);
        seq[14] = 'G';
        records += sam("b" + std::to_string(k), k % 2 ? 16 : 0, 11, 60, "40M", 0, 0, seq, quals(40, 30), "rg2");
    }
    // Reads always masked out, all showing T at 36 (a reference A): unmapped
    // (placed), QC-failed and MAPQ 255.
    std::string masked = ref(30, 10);
    masked[6] = 'T';
    for (int k = 0; k < 4; ++k) {
        records += sam("u" + std::to_string(k), 4, 31, 0, "*", 0, 0, masked, quals(10, 30));
        records += sam("q" + std::to_string(k), 512, 31, 60, "10M", 0, 0, masked, quals(10, 30));
        records += sam("m" + std::to_string(k), 0, 31, 255, "10M", 0, 0, masked, quals(10, 30));
    }
    // Over [60, 70) of s1: 100 reads, 5 of them with a deletion of 64 and 6
    // with a deletion of 67; the reads with no deletion at a position read
    // the reference there.
    for (int k = 0; k < 100; ++k) {
        const bool at64 = k < 5, at67 = k >= 5 && k < 11;
        const std::string cigar = at64 ? "4M1D5M" : at67 ? "7M1D2M" : "10M";
        const std::string seq = at64 ? ref(60, 4) + ref(65, 5) : at67 ? ref(60, 7) + ref(68, 2) : ref(60, 10);
        records += sam("d" + std::to_string(k), 0, 61, 60, cigar, 0, 0, seq, quals(int(seq.size()), 30), "rg1");
    }
    writeFixture(dir, records);
    const std::string dbsnp = writeSitesVcf(dir.file("dbsnp.vcf"), {"21\trs21\tA\tG\tPASS", "25\trs25\tA\tC\tPASS"});
    auto callWith = [&](const std::vector<std::string>& options) {
        std::vector<std::string> argv =
            withOlvex({"-t", "1", "-r", dir.file("ref.fa"), "-i", dir.file("in.bam"), "--algo", "Pileupcall"});
        argv.insert(argv.end(), options.begin(), options.end());
        const std::string out = dir.file("out.vcf.gz");
        argv.push_back(out);
        CommandResult r = run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        return runOk({"bcftools", "view", "--no-version", out});
    };
    // The mask keeps out what it must even when asked to pass everything.
    const std::string both = callWith({"--dbsnp", dbsnp, "--sample", "s2,s1", "--read_flag_mask", "pass=all"});
    EXPECT_NE(both.find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts2\ts1\n"), std::string::npos);
    EXPECT_EQ(callsOf(both), (std::vector<std::string>{"21 rs21 A G q 0/0 0/1", "25 . A G q 1/1 0/0"}));
    EXPECT_EQ(callsOf(callWith({"--sample", "s2"})), (std::vector<std::string>{"25 . A G q 1/1"}));

    std::vector<std::string> near;
    for (const std::string& c : callsOf(callWith({"--sample", "s1", "--emit_mode", "confident"})))
        if (c.compare(0, 2, "65") == 0 || c.compare(0, 2, "68") == 0) near.push_back(c.substr(0, 2));
    EXPECT_EQ(near, (std::vector<std::string>{"65"}));  // 5 of 105 deletions pass, 6 of 106 do not
    // Emit mode all writes every position with a reference base A, C, G or T,
    // reads or not (100 less four N and one R).
    EXPECT_EQ(callsOf(callWith({"--emit_mode", "all"})).size(), 95u);
}

// ---------------------------------------------------------------- indels

// A 400-base reference for indel sites, whose anchors must lie 80 bases
// inside the fetched reference.
std::string makeIndelRef() {
    std::string s;
    uint32_t x = 2463534242u;
    while (s.size() < 400) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s += "ACGT"[x & 3];
    }
    return s;
}
const std::string kIndelRef = makeIndelRef();
std::string iref(int from, int n) { return kIndelRef.substr(size_t(from), size_t(n)); }

// `n` reads named prefix0.. of sample `rg` with qualities `q` whose event
// follows `anchor`: "" none (100 reference bases), "-L" a deletion of L
// bases, "+BASES" an insertion, "+BASES$" an insertion that ends the read,
// "-L+BASES" a deletion then an insertion. Reads start 50 bases before the
// anchor (30 when the insertion ends them).
std::string indelReads(const std::string& prefix, int n, int anchor, const std::string& event, const char* rg = "rg1",
                       int q = 30) {
    int start = anchor - 50, del = 0;
    std::string ins, cigar, seq;
    const size_t plus = event.find('+');
    if (!event.empty() && event[0] == '-') del = std::stoi(event.substr(1, plus));
    if (plus != std::string::npos) ins = event.substr(plus + 1);
    const bool atEnd = !ins.empty() && ins.back() == '$';
    if (atEnd) {
        ins.pop_back();
        start = anchor - 29;
        cigar = "30M" + std::to_string(ins.size()) + "I";
        seq = iref(start, 30) + ins;
    } else if (event.empty()) {
        cigar = "100M";
        seq = iref(start, 100);
    } else {
        const int after = 49 - int(del ? ins.size() : 0);
        cigar = "51M" + (del ? std::to_string(del) + "D" : "") + (ins.empty() ? "" : std::to_string(ins.size()) + "I") +
                std::to_string(after) + "M";
        seq = iref(start, 51) + ins + iref(anchor + 1 + del, after);
    }
    std::string out;
    for (int k = 0; k < n; ++k)
        out += sam(prefix + std::to_string(k), 0, start + 1, 60, cigar, 0, 0, seq, quals(int(seq.size()), q), rg);
    return out;
}

// The candidate rules, each case a fixture of its own searched over the
// whole 400-base contig: the quarter of a sample's covering reads, more
// than four supporting reads over all samples, the 80-base edges, bases
// other than A, C, G, T, an insertion after a deletion, and insertions that
// a read's end cuts short. Afterwards the counts are zero again.
TEST(PileupIndelCandidates, RulesFromSamFixtures) {
    ASSERT_TRUE(requireProgram("samtools"));
    const std::string del150 = "150:" + iref(151, 2) + ">";
    struct Case {
        const char* what;
        std::string records;
        std::string sites;
    };
    const std::vector<Case> cases = {
        {"5 of 20 covering reads", indelReads("d", 5, 150, "-2") + indelReads("r", 15, 150, ""), del150},
        {"4 of 20 covering reads", indelReads("d", 4, 150, "-2") + indelReads("r", 16, 150, ""), ""},
        {"4 supporting reads in two samples", indelReads("d", 2, 150, "-2") + indelReads("e", 2, 150, "-2", "rg2"), ""},
        {"5 supporting reads in two samples",
         indelReads("d", 3, 150, "-2") + indelReads("e", 2, 150, "-2", "rg2") + indelReads("r", 3, 150, "", "rg2"),
         del150},
        {"a sample's event under its quarter supports nothing",
         indelReads("d", 4, 150, "-2") + indelReads("e", 1, 150, "-2", "rg2") + indelReads("r", 19, 150, "", "rg2"),
         ""},
        {"anchor 79", indelReads("d", 6, 79, "-2"), ""},
        {"anchor 80", indelReads("d", 6, 80, "-2"), "80:" + iref(81, 2) + ">"},
        {"anchor 319", indelReads("d", 6, 319, "-2"), "319:" + iref(320, 2) + ">"},
        {"anchor 320, 80 before the fetched end", indelReads("d", 6, 320, "-2"), ""},
        {"an insertion", indelReads("i", 6, 150, "+AC"), "150:>AC"},
        {"an insertion holding N", indelReads("i", 6, 150, "+AN"), ""},
        {"an insertion right after a deletion", indelReads("x", 6, 150, "-2+GG"), del150},
        {"AC at a read's end supports ACG", indelReads("i", 4, 150, "+ACG") + indelReads("t", 1, 150, "+AC$"),
         "150:>ACG"},
        {"ACG at a read's end replaces AC, taking its support",
         indelReads("i", 4, 150, "+AC") + indelReads("t", 1, 150, "+ACG$"), "150:>ACG"},
        {"AC at a read's end supports AC and ACG",
         indelReads("i", 4, 150, "+AC") + indelReads("j", 4, 150, "+ACG") + indelReads("t", 1, 150, "+AC$"),
         "150:>AC,>ACG"},
        {"AC inside a read supports only AC", indelReads("i", 4, 150, "+ACG") + indelReads("t", 1, 150, "+AC"), ""},
    };
    for (const Case& c : cases) {
        Rig rig(c.records, {"--ploidy", "1"}, kIndelRef);  // small tables
        Pileupcall::Engine& e = *rig.engine;
        e.findIndelCandidates(rig.reads, 0, 400);
        EXPECT_EQ(siteText(e.indelSites), c.sites) << c.what;
        for (const auto& [anchor, pairs] : e.indelSites)
            for (const Pileupcall::Engine::AllelePair& pair : pairs) EXPECT_EQ(pair.alt.mark, INT_MIN) << c.what;
        int counted = 0;
        for (int i = 0; i < 400; ++i) counted += e.countsAt(i)[0] != 0 || e.countsAt(i)[1] != 0;
        EXPECT_EQ(counted, 0) << c.what;
        rig.records();
    }

    // A deletion reaching past the fetched reference (here cut to 380 bases)
    // has no bases to show: it is no candidate, and nothing is read past the
    // buffer.
    std::string records;
    for (int k = 0; k < 6; ++k)
        records += sam("long" + std::to_string(k), 0, 241, 60, "51M95D10M", 0, 0, iref(240, 51) + iref(386, 10),
                       quals(61, 30));
    Rig rig(records, {"--ploidy", "1"}, kIndelRef);
    Pileupcall::Engine& e = *rig.engine;
    e.refBases.resize(380);
    e.refBases.shrink_to_fit();
    e.refEnd = 380;
    e.findIndelCandidates(rig.reads, 0, 380);
    EXPECT_EQ(siteText(e.indelSites), "");
    e.refBases.assign(kIndelRef.begin(), kIndelRef.end());
    e.refEnd = 400;
    e.findIndelCandidates(rig.reads, 0, 380);
    EXPECT_EQ(siteText(e.indelSites), "290:" + iref(291, 95) + ">");
    rig.records();
}

// The site at 150 (a 2-base deletion in 10 of s1's reads, a 1-base
// insertion in 6, and one read of s2 too poor for its clip) at ploidy 1, 2
// and 3: the genotype likelihoods agree with pileup_indel_oracle.py over the
// same read rows; s2 has data, all of it zero; the record's REF reaches over
// the deletion and every ALT starts at the anchor. A reference call at 250
// keeps the long REF and no ALT. Both anchors lie within 200 bases of the
// contig start, where the reads' windows are clamped at 0.
TEST(PileupIndelGenotyping, LikelihoodsAllelesAndReferenceCalls) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requirePython("math"));
    const std::string records = indelReads("d", 10, 150, "-2") + indelReads("i", 6, 150, "+C") +
                                indelReads("r", 2, 150, "") + indelReads("p", 1, 150, "", "rg2", 15) +
                                indelReads("z", 12, 250, "");
    for (int ploidy : {1, 2, 3}) {
        const std::string what = "ploidy " + std::to_string(ploidy);
        Rig rig(records, {"--ploidy", std::to_string(ploidy), "--emit_mode", "confident"}, kIndelRef);
        Pileupcall::Engine& e = *rig.engine;
        e.findIndelCandidates(rig.reads, 0, 400);
        ASSERT_EQ(siteText(e.indelSites), "150:>C," + iref(151, 2) + ">") << what;
        // First with thresholds out of reach: no record, so the framework
        // leaves the likelihoods as they were computed.
        e.emitMode = EMIT_VARIANT;
        e.callConf = e.emitConf = 1e9;
        e.genotypeIndel(150, 0, 400, rig.reads);
        const std::vector<double> rows = e.readLikelihoods;
        const std::vector<GenotypeLikelihoods> gls = e.genotypes;
        e.emitMode = EMIT_CONFIDENT;
        e.callConf = e.emitConf = 30;
        e.genotypeIndel(150, 0, 400, rig.reads);
        EXPECT_EQ(e.readLikelihoods, rows) << what;

        // Rows follow the reads covering 150 in list order.
        std::ostringstream request;
        request << ploidy << " 2 2\n";
        size_t row = 0;
        for (const Read* read : rig.reads) {
            if (!(read->pos <= 150 && 150 < read->end)) continue;
            ASSERT_LT(row * 3 + 2, rows.size()) << what;
            const bool poor = read->name[0] == 'p';
            request << (poor ? 1 : 0);
            for (int h = 0; h < 3; ++h) {
                const double v = rows[row * 3 + size_t(h)];
                request << ' ' << std::setprecision(17) << v;
                if (poor) {
                    EXPECT_EQ(v, 0.0) << what;
                }
            }
            request << '\n';
            ++row;
        }
        EXPECT_EQ(rows.size(), row * 3) << what;
        CommandResult res =
            run({python3(), std::string(OLVEX_TEST_SRC) + "/algo/vcall/pileup_indel_oracle.py"}, request.str());
        ASSERT_EQ(res.status, 0) << res.err;
        const std::vector<std::string> lines = splitLines(res.out);
        ASSERT_GE(lines.size(), 2u) << res.out;
        for (size_t s = 0; s < 2; ++s) {
            std::istringstream in(lines[s]);
            std::vector<double> expected;
            for (double v; in >> v;) expected.push_back(v);
            ASSERT_EQ(gls[s].gl.size(), expected.size()) << what << " sample " << s;
            for (size_t g = 0; g < expected.size(); ++g)
                EXPECT_NEAR(gls[s].gl[g], expected[g], 1e-9) << what << " sample " << s << " genotype " << g;
        }
        EXPECT_FALSE(gls[1].gl.empty()) << what;
        for (double v : gls[1].gl) EXPECT_EQ(v, 0.0) << what;

        Pileupcall::Engine::AllelePair refOnly{Allele{e.refBases.data() + 251, 2, 0}, Allele{nullptr, 0, INT_MIN}};
        e.indelSites[250] = {refOnly};
        e.genotypeIndel(250, 0, 400, rig.reads);
        const std::vector<std::string> written = rig.records();
        ASSERT_EQ(written.size(), 2u) << what;
        const std::vector<std::string> site = splitTabs(written[0]), refCall = splitTabs(written[1]);
        EXPECT_EQ(site[1], "151") << what;
        EXPECT_EQ(site[3], iref(150, 3)) << what;
        std::vector<std::string> alts;
        std::istringstream altText(site[4]);
        for (std::string a; std::getline(altText, a, ',');) alts.push_back(a);
        std::sort(alts.begin(), alts.end(),
                  [](const std::string& x, const std::string& y) { return x.size() < y.size(); });
        // A haploid sample carries the deletion alone.
        std::vector<std::string> expectedAlts = {iref(150, 1), iref(150, 1) + "C" + iref(151, 2)};
        if (ploidy == 1) expectedAlts.pop_back();
        EXPECT_EQ(alts, expectedAlts) << what;
        EXPECT_EQ(refCall[1], "251") << what;
        EXPECT_EQ(refCall[3], iref(250, 3)) << what;
        EXPECT_EQ(refCall[4], ".") << what;
    }
}

// Given indel records through the executable: a deletion the reads show is
// genotyped at its site; an insertion where no read lies is written only in
// emit mode all, without likelihoods and with a missing QUAL.
TEST(PileupcallRun, GivenIndels) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("bcftools"));
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir dir;
    writeFixture(dir, indelReads("d", 10, 150, "-2") + indelReads("r", 2, 150, ""), kIndelRef);
    std::string text =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=400>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
        "chr1\t151\t.\t" +
        iref(150, 3) + "\t" + iref(150, 1) +
        "\t.\tPASS\t.\n"
        "chr1\t301\t.\t" +
        iref(300, 1) + "\t" + iref(300, 1) + "TT\t.\tPASS\t.\n";
    writeFile(dir.file("given.vcf"), text);
    runOk({"bgzip", "-f", dir.file("given.vcf")});
    runOk({"tabix", "-f", "-p", "vcf", dir.file("given.vcf.gz")});
    const std::string del = "151 . " + iref(150, 3) + " " + iref(150, 1) + " q 1 .";
    const std::string ins = "301 . " + iref(300, 1) + " " + iref(300, 1) + "TT . . .";
    for (const auto& [mode, calls] :
         std::map<std::string, std::vector<std::string>>{{"variant", {del}}, {"all", {del, ins}}}) {
        const std::string out = dir.file(mode + ".vcf.gz");
        CommandResult r = run(withOlvex({"-t", "1", "-r", dir.file("ref.fa"), "-i", dir.file("in.bam"), "--algo",
                                         "Pileupcall", "--var_type", "indel", "--ploidy", "1", "--given",
                                         dir.file("given.vcf.gz"), "--emit_mode", mode, out}));
        ASSERT_EQ(r.status, 0) << mode << r.err;
        EXPECT_EQ(callsOf(runOk({"bcftools", "view", "--no-version", out})), calls) << mode;
        runOk({"bcftools", "norm", "--no-version", "--check-ref", "e", "-f", dir.file("ref.fa"), "-Ou", "-o",
               "/dev/null", out});
    }
}

}  // namespace

}  // namespace Pileupcall_test
