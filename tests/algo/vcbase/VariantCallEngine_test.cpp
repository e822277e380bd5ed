// The engine base of the variant callers in process: priors, site quality in
// every emit mode, the known-site walk, reference-confidence blocks (GQ from
// likelihood rows, band changes, variants inside blocks, shard edges), the
// result's memory, a part that refuses a write, and the blocks of the GVCF
// traversal fixture folded by the engine through the real traversal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcbase/VariantCallAlgo.h"
#include "readdata/Contig.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/vcf/GvcfTraversal.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFRecord.h"
#include "readdata/vcf/VCFWriter.h"
#include "support/TestSupport.h"

namespace VariantCallEngine_test {

using namespace olvex::test;

namespace {

// A caller whose engine does no work in step(), so a test calls addRefConfidence, emitVariant and
// computeQual itself and sees the base engine's state after each call.
class ProbeCaller : public VariantCallAlgo {
public:
    class Engine : public VariantCallAlgo::Engine {
    public:
        using VariantCallAlgo::Engine::Engine;
        void step(uint32_t, uint32_t) override {}
    };
    explicit ProbeCaller(AlgoContext* ctx) : VariantCallAlgo(ctx, "ProbeCaller") {}
    Algo::Engine* newEngine(AlgoContext* c, int) override { return new Engine(c, this); }
};

// One caller with one sample, opened on a plain VCF output, and one engine
// working on shards of chr1 (1000 bases).
struct Rig {
    // Samples, emit mode, bands and output path are set before open(). The engine gets its own
    // copy of the context, so start() can change the shard there without touching runCtx. With
    // bands null the caller keeps the bands it already has.
    explicit Rig(int mode, const char* bands = nullptr) {
        algo = std::make_unique<ProbeCaller>(&runCtx);
        algo->sampleNames = {"S1"};
        algo->sampleIds = {0};
        algo->sampleIndex = {0};
        algo->emitMode = mode;
        if (bands) parseGQBands(algo->gqBands, bands);
        algo->outputPath = dir.file("out.vcf");
        algo->open();
        threadCtx = runCtx;
        engine = std::make_unique<ProbeCaller::Engine>(&threadCtx, algo.get());
    }
    // The engine holds pointers to threadCtx and algo, so it goes before the caller is closed and
    // destroyed.
    ~Rig() {
        engine.reset();
        algo->close();
    }

    // Begins a shard of the half-open range [begin, end). The contig is 1000 bases long, so only
    // an end of 1000 makes the shard reach the contig's end, which changes what stop() does with
    // the last open block. seq ends up in the part's file name.
    void start(uint32_t begin, uint32_t end, int seq = 0) {
        threadCtx.shard.contig = "chr1";
        threadCtx.shard.start = begin;
        threadCtx.shard.end = end;
        threadCtx.shard.seq = seq;
        threadCtx.contig = &contig;
        engine->start();
    }

    // Ends the shard: its result, and the part's records.
    std::unique_ptr<VariantCallAlgo::Result> stop(std::vector<std::string>& lines) {
        // The engine hands over ownership of the result. The part is read while the result is
        // still held, so callers may drop the result and keep the lines.
        std::unique_ptr<VariantCallAlgo::Result> r(engine->stop());
        lines = splitLines(readFile(r->part.path()));
        return r;
    }

    // Folds rows of three log10 likelihoods at [from, from + rows/3), depth
    // 10 + i, bases "ACGT..." in turn.
    uint32_t addRows(uint32_t from, const std::vector<double>& rows) {
        // Rows are flat, three values for each position, so nine values cover three positions.
        const size_t n = rows.size() / 3;
        std::vector<char> bases(n);
        std::vector<int32_t> depths(n);
        for (size_t i = 0; i < n; ++i) {
            // The base follows the absolute position while the depth restarts at 10 with each
            // call. Rows from 17 begin with C (17 % 4 = 1) and depth 10, which the expected REF,
            // DP and MIN_DP values rely on.
            bases[i] = "ACGT"[(from + i) % 4];
            depths[i] = int32_t(10 + i);
        }
        return engine->addRefConfidence(from, from + uint32_t(n), bases.data(), depths.data(), rows.data(), 3);
    }

    // A SNV at pos with strong heterozygous likelihoods.
    void emitSnv(uint32_t pos, const Allele& ref, const std::vector<Allele>& alts, double qual = 50) {
        // One diploid sample. With one alternate allele there are three genotypes, and index 1,
        // the heterozygote, gets 0 against -20 for the others. The default quality of 50 passes
        // the filter; a test passes 10 to get LowQual.
        std::vector<GenotypeLikelihoods> gls(1);
        gls[0].ploidy = 2;
        gls[0].gl.assign(GenotypeIndex::numGenotypes(2, alts.size()), -20.0);
        gls[0].gl[1] = 0;
        engine->emitVariant(pos, ref, alts, gls, nullptr, nullptr, nullptr, qual);
    }

    // Members are destroyed in reverse order, so the directory outlives the files' users, and the
    // contexts and contig outlive the caller and engine that point to them.
    TempDir dir;
    AlgoContext runCtx, threadCtx;
    Contig contig{"chr1", 0, 1000};
    std::unique_ptr<ProbeCaller> algo;
    std::unique_ptr<ProbeCaller::Engine> engine;
};

Allele text(const char* s) { return Allele{s, int32_t(strlen(s)), 0}; }

// A row of three likelihoods whose second best lies gq / 10 below the best
// (plus a quarter, so that truncation lands on gq), the third pl2 / 10 below.
std::vector<double> rowOf(int gq, int pl2) { return {0.0, -(gq + 0.25) / 10, -pl2 / 10.0}; }

// The third likelihood always lies 30 PL units beyond the second. A GQ of 20 gives the row 0,
// -2.025, -5, which comes out as GQ 20 and PL 0,20,50.
std::vector<double> rowsOf(const std::vector<int>& gqs) {
    std::vector<double> rows;
    for (int gq : gqs) {
        std::vector<double> r = rowOf(gq, gq + 30);
        rows.insert(rows.end(), r.begin(), r.end());
    }
    return rows;
}

// Columns count from 0: 1 is POS, 2 ID, 3 REF, 4 ALT, 6 FILTER and 7 INFO.
std::string field(const std::string& line, int n) { return splitTabs(line)[size_t(n)]; }

std::vector<std::string> records(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (!l.empty() && l[0] != '#') out.push_back(l);
    return out;
}

// The prior of k alternate copies is the heterozygosity divided by k, and the reference takes what
// is left of 1. For 0.001 and ploidy 2 that is 0.001, 0.0005 and 0.9985. For 0.5 and ploidy 4 the
// sum is 0.5 * 25/12, above 1, so the call fails and suggests 12/25 = 0.48. Ploidy 0 leaves only
// the reference, log10(1) = 0.
TEST(VariantCallPriors, PerPloidyOrTheSuggestedBound) {
    struct Case {
        double snp, indel;
        int ploidy;
        bool isSnp;
        std::vector<double> expected;  // log10 values; empty: the sum fails
        const char* bound;             // the suggested heterozygosity when it fails
    } cases[] = {
        {0.001, 0.000125, 2, true, {std::log10(1 - 0.0015), -3, std::log10(0.0005)}, nullptr},
        {0.001, 0.000125, 1, false, {std::log10(1 - 0.000125), std::log10(0.000125)}, nullptr},
        {0.5, 0.000125, 2, true, {std::log10(0.25), std::log10(0.5), std::log10(0.25)}, nullptr},
        {0.5, 0.000125, 4, true, {}, "0.48"},
        {0.001, 0.9, 3, false, {}, "0.545455"},
        {0.001, 0.000125, 0, true, {0}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ploidy) + (c.isSnp ? " snp" : " indel"));
        VariantCallAlgo::Priors priors;
        priors.snpHeterozygosity = c.snp;
        priors.indelHeterozygosity = c.indel;
        if (c.expected.empty()) {
            // The failure reaches the test by two ways: the exception text names the invalid sum,
            // and stderr carries the suggested bound.
            testing::internal::CaptureStderr();
            std::string failure = failureOf([&] { priors.get(c.ploidy, c.isSnp); });
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(failure.find("Invalid sum of priors"), std::string::npos) << failure;
            // The newline after the bound pins its last digit, so 0.48 does not match a longer
            // number such as 0.4801.
            EXPECT_NE(err.find(std::string("The heterozygosity value is set too high, please reduce it to below ") +
                               c.bound + "\n"),
                      std::string::npos)
                << err;
            continue;
        }
        const std::vector<double>& got = priors.get(c.ploidy, c.isSnp);
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-12) << i;
        // Computed once: the cache hands out the same vector.
        EXPECT_EQ(&priors.get(c.ploidy, c.isSnp), &got);
        // Priors is new for each case, so one entry after two calls shows that the second call
        // added nothing.
        EXPECT_EQ((c.isSnp ? priors.snpCache : priors.indelCache).size(), 1u);
    }
}

// Each row of likelihoods runs through computeQual in all four emit modes. The result is 1 for a
// site called variant, -1 for one reported as reference, and 0 for one that the mode does not
// report. The same weak heterozygote gives 0 with an emit confidence of 30 and 1 with 10, except
// in the mode for all sites, where it is 1 either way.
TEST(VariantCallEngine, SiteQualityInEveryEmitMode) {
    struct Case {
        const char* what;
        std::vector<GenotypeLikelihoods> gls;
        int alts;
        bool given;
        double callConf, emitConf;
        int expected[4];  // per mode: variant, confident, all, gvcf
        // For a reference site the quality is the confidence in the reference, 70 to 90 for the
        // clear case. With given alleles the allele is kept and the quality stays that of the
        // variant, so the same likelihoods land between 0 and 1.
        double qualLow, qualHigh;
        // Alternate alleles kept outside gvcf mode (gvcf and given keep all).
        std::vector<int> keptOutsideGvcf;
    } cases[] = {
        {"strong het", {{2, {-20, 0, -20}}}, 1, false, 30, 30, {1, 1, 1, 1}, 150, 180, {1}},
        {"confident allele, low QUAL", {{2, {-4, 0, -4}}}, 1, false, 30, 30, {0, 0, 1, 0}, 5, 15, {1}},
        {"low QUAL above the emit confidence", {{2, {-4, 0, -4}}}, 1, false, 30, 10, {1, 1, 1, 1}, 10, 15, {1}},
        {"clearly reference", {{2, {0, -5, -10}}}, 1, false, 30, 30, {0, -1, -1, 0}, 70, 90, {0}},
        {"weakly reference", {{2, {-0.5, 0, -3}}}, 1, false, 30, 30, {0, 0, -1, 0}, 20, 30, {0}},
        {"weakly reference above the emit confidence",
         {{2, {-0.5, 0, -3}}},
         1,
         false,
         30,
         20,
         {0, -1, -1, 0},
         20,
         30,
         {0}},
        {"clearly reference, given alleles", {{2, {0, -5, -10}}}, 1, true, 30, 30, {0, 0, -1, 0}, 0, 1, {1}},
        {"two alleles, one absent",
         {{2, {-20, 0, -20, -20, -20, -40}}},
         2,
         false,
         30,
         30,
         {1, 1, 1, 1},
         150,
         180,
         {1, 0}},
        {"haploid", {{1, {-20, 0}}}, 1, false, 30, 30, {1, 1, 1, 1}, 150, 200, {1}},
        {"no sample called", {{2, {}}, {1, {}}}, 1, false, 30, 30, {0, 0, 0, 0}, -7, -7, {1}},
    };
    TempDir dir;
    const std::string givenPath = dir.file("given.vcf");
    writeFile(givenPath,
              "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
              "chr1\t5\t.\tA\tC\t.\t.\t.\n");
    // The index is built before a VCFCache is opened on the path. computeQual receives no
    // position, so the cases depend on a given set being present, not on its one record.
    indexVCFFile(givenPath.c_str(), nullptr, nullptr);
    for (const Case& c : cases) {
        for (int mode = 0; mode < 4; ++mode) {
            SCOPED_TRACE(std::string(c.what) + ", mode " + std::to_string(mode));
            AlgoContext ctx;
            ProbeCaller algo(&ctx);
            if (c.given) algo.given = std::make_unique<VCFCache>(givenPath.c_str());
            // Neither open() nor start() is called, so computeQual has to work from its arguments
            // and the caller's settings, with no shard or part.
            ProbeCaller::Engine engine(&ctx, &algo);
            const char* bases[] = {"C", "G"};
            std::vector<Allele> alts;
            for (int a = 0; a < c.alts; ++a) alts.push_back(text(bases[a]));
            // Each mode starts from a fresh copy of the likelihoods and alleles, so nothing
            // changed in one mode carries into the next. That matters for the alleles, which
            // computeQual edits in place.
            std::vector<GenotypeLikelihoods> gls = c.gls;
            // A value no case computes. When no sample has likelihoods, both bounds are -7, which
            // shows that qual is left unwritten and the result is 0.
            double qual = -7;
            EXPECT_EQ(engine.computeQual(alts, gls, qual, mode, true, c.callConf, c.emitConf), c.expected[mode]);
            EXPECT_GE(qual, c.qualLow);
            EXPECT_LE(qual, c.qualHigh);
            for (int a = 0; a < c.alts; ++a) {
                const bool kept = mode == EMIT_GVCF || c.given || c.keptOutsideGvcf[size_t(a)];
                // A dropped allele keeps its place in the vector and is marked by length 0, so
                // genotype indices stay valid. With C present and G absent the lengths become 1
                // and 0, while GVCF mode leaves both at 1.
                EXPECT_EQ(alts[size_t(a)].length, kept ? 1 : 0) << "allele " << a;
            }
        }
    }
}

// GQ is ten times the gap between the two best likelihoods, whichever genotypes they belong to,
// truncated and capped at 99. PLs are rounded and not capped at 99. A gap of 0.99 therefore gives
// GQ 9 but PL 10, and a gap of 12 gives GQ 99 and PL 120. Minus infinity becomes INT_MAX.
TEST(VariantCallEngine, GenotypeQualityOfOneRow) {
    struct Case {
        std::vector<double> row;
        int gq;
        std::vector<int32_t> pl;
    } cases[] = {
        {{0, -1, -3}, 10, {0, 10, 30}},   {{0, -12, -20}, 99, {0, 120, 200}},         {{-0.05, 0, -2}, 0, {1, 0, 20}},
        {{0, -0.99, -3}, 9, {0, 10, 30}}, {{-INFINITY, 0, -2}, 20, {INT_MAX, 0, 20}}, {{0, 0, 0}, 0, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        Rig rig(EMIT_GVCF);
        // The shard stops short of the contig's end, so the single open block is handed back as
        // the tail instead of being written.
        rig.start(0, 500);
        EXPECT_EQ(rig.addRows(100, c.row), 101u);
        std::vector<std::string> lines;
        auto r = rig.stop(lines);
        const GQBlock& tail = r->tailBlock;
        EXPECT_EQ(tail.start, 100u);
        EXPECT_EQ(tail.end, 101u);
        ASSERT_EQ(tail.GQs.size(), 1u);
        EXPECT_EQ(tail.GQs[0], c.gq) << c.row[0] << "," << c.row[1] << "," << c.row[2];
        EXPECT_EQ(tail.minPL, c.pl);
        EXPECT_EQ(tail.DPs, std::vector<int32_t>{10});
        EXPECT_EQ(tail.bases, std::vector<char>{'A'});
    }
}

TEST(VariantCallEngine, BlocksFollowTheBands) {
    // Default bands: one per GQ below 60, then tens up to 99.
    Rig rig(EMIT_GVCF, "1-60,60-99/10,99");
    // Ending at 500 rather than 1000 keeps the last block open, so it comes back in tailBlock for
    // the checks below.
    rig.start(0, 500);
    // GQ 3, 3, 4: [3,4) closes when 4 arrives and, as the shard's first
    // block, becomes its head.
    rig.addRows(10, rowsOf({3, 3, 4}));
    // A gap closes [4,5) into the part; 65, 68, 61 share the band [60,70).
    std::vector<double> rows = rowsOf({65, 68, 61});
    rows[5] = -9.0;  // the third PL of 65 becomes 90, below 68 + 30
    rig.addRows(20, rows);
    std::vector<std::string> lines;
    auto r = rig.stop(lines);

    EXPECT_EQ(r->headBlock.start, 10u);
    EXPECT_EQ(r->headBlock.end, 12u);
    EXPECT_EQ(r->headBlock.bandLow, 3);
    EXPECT_EQ(r->headBlock.bandHigh, 4);
    // Head and tail carry the GQ and depth of each position, not just a summary, so a block cut by
    // a shard edge can still be joined with its neighbour and summarised as one.
    EXPECT_EQ(r->headBlock.GQs, (std::vector<int32_t>{3, 3}));
    EXPECT_EQ(r->headBlock.DPs, (std::vector<int32_t>{10, 11}));

    std::vector<std::string> recs = records(lines);
    ASSERT_EQ(recs.size(), 1u);
    // The block covers only 0-based position 12, so POS and END are both 13. Its depth is the
    // third of the call, 12, and its REF is A because 12 % 4 = 0.
    EXPECT_EQ(recs[0], "chr1\t13\t.\tA\t<NON_REF>\t.\t.\tEND=13\tGT:DP:GQ:MIN_DP:PL\t0/0:12:4:12:0,4,34");

    const GQBlock& tail = r->tailBlock;
    EXPECT_EQ(tail.start, 20u);
    EXPECT_EQ(tail.end, 23u);
    EXPECT_EQ(tail.bandLow, 60);
    EXPECT_EQ(tail.bandHigh, 70);
    EXPECT_EQ(tail.GQs, (std::vector<int32_t>{65, 68, 61}));
    // The minimum is taken for each genotype on its own: 61 comes from the third position and 90
    // from the first, so no single row has these PLs.
    EXPECT_EQ(tail.minPL, (std::vector<int32_t>{0, 61, 90}));
    EXPECT_EQ(tail.bases, (std::vector<char>{'A', 'C', 'G'}));
    // A fixed 1024 plus 16 for each position held in the head (2) and the tail (3). The block
    // already written to the part no longer counts.
    EXPECT_EQ(r->memoryUsage(), 1024u + 16 * 2 + 16 * 3);
}

TEST(VariantCallEngine, VariantsInsideBlocks) {
    Rig rig(EMIT_GVCF);
    rig.start(0, 1000);
    // The reference window is filled by hand because the engine reads the base after a variant
    // from it. Position 11 differs from its surroundings and from the T that addRows passes there,
    // so the later checks can tell the two sources apart.
    rig.engine->refStart = 0;
    rig.engine->refEnd = 40;
    rig.engine->refBases.assign(40, 'T');
    rig.engine->refBases[11] = 'G';
    static const char kRef[] = "A", kAlt[] = "C";
    rig.addRows(0, rowsOf({20, 20, 20, 20, 20, 20, 20, 20, 20, 20}));
    rig.emitSnv(10, text(kRef), {text(kAlt)});
    // The block waits behind the variant: position 10 is skipped.
    EXPECT_EQ(rig.engine->block.end, 10u);
    // A start beyond the end marks a block that holds no positions yet: end is the variant's start
    // and start is the first position after its reference allele.
    EXPECT_EQ(rig.engine->block.start, 11u);
    EXPECT_EQ(rig.engine->block.bases, std::vector<char>{'G'});
    // Rows are handed in from the variant's own position. The engine drops position 10, folds 11
    // to 14 and still returns 15, the end of the range.
    EXPECT_EQ(rig.addRows(10, rowsOf({30, 30, 30, 30, 30})), 15u);
    rig.emitSnv(15, text(kRef), {text(kAlt)});
    // This variant directly follows the one at 15, so no block may appear between the two records.
    rig.emitSnv(16, text(kRef), {text(kAlt)}, 10);
    rig.addRows(17, rowsOf({40, 40}));
    std::vector<std::string> lines;
    auto r = rig.stop(lines);

    // The first block is the head; the second is written between the
    // variants; the last is written at stop, the shard ending the contig.
    EXPECT_EQ(r->headBlock.start, 0u);
    EXPECT_EQ(r->headBlock.end, 10u);
    std::vector<std::string> recs = records(lines);
    // In order: the variant at POS 11, the block 12 to 15, the variants at 16 and 17, and the
    // block 18 to 19. The head block is kept in the result and does not appear in the part.
    ASSERT_EQ(recs.size(), 5u) << testing::PrintToString(recs);
    EXPECT_EQ(field(recs[0], 1), "11");
    EXPECT_EQ(field(recs[0], 4), "C");
    EXPECT_EQ(field(recs[0], 6), ".") << recs[0];
    EXPECT_EQ(field(recs[1], 1), "12");
    // REF of a block is its first position's base as handed in, not the base
    // the variant left it waiting with.
    EXPECT_EQ(field(recs[1], 3), "T");
    EXPECT_EQ(field(recs[1], 7), "END=15");
    EXPECT_EQ(field(recs[2], 1), "16");
    EXPECT_EQ(field(recs[3], 1), "17");
    EXPECT_EQ(field(recs[3], 6), "LowQual");
    // The depths 10 and 11 have their middle at 10.5, written as 11, while MIN_DP is 10. REF is C
    // because 17 % 4 = 1.
    EXPECT_EQ(recs[4], "chr1\t18\t.\tC\t<NON_REF>\t.\t.\tEND=19\tGT:DP:GQ:MIN_DP:PL\t0/0:11:40:10:0,40,70");
    // After the last block has been written the tail is empty, with start and end both at the end
    // of the rows.
    EXPECT_EQ(r->tailBlock.start, 19u);
    EXPECT_EQ(r->tailBlock.end, 19u);
}

// Checks what a shard leaves for the merge with its neighbours. A block still open at stop becomes
// the tail, even when it is the only one, and the head is then empty at the shard's start. When
// the shard ends the contig, the block is closed instead and becomes the head. If a variant comes
// first, the head is empty at the variant's position.
TEST(VariantCallEngine, ShardEdges) {
    struct Case {
        const char* what;
        uint32_t begin, end;
        int variantAt;  // -1: none
        bool rows;      // reference positions after the variant (or from the start)
        // A tail of 251 to 250 is the state waiting behind a variant at 250, not an error; start
        // equal to end means empty. An empty shard has both blocks at its end.
        uint32_t headStart, headEnd, tailStart, tailEnd;
        size_t records;
        size_t memory;
    } cases[] = {
        {"empty shard", 200, 300, -1, false, 300, 300, 300, 300, 0, 1024},
        {"first output a variant", 200, 300, 250, false, 250, 250, 251, 250, 1, 1024},
        {"variant then positions", 200, 300, 250, true, 250, 250, 251, 260, 1, 1024 + 16 * 9},
        {"positions only", 200, 300, -1, true, 200, 200, 200, 210, 0, 1024 + 16 * 10},
        {"positions to the contig end", 990, 1000, -1, true, 990, 1000, 1000, 1000, 0, 1024 + 16 * 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(EMIT_GVCF);
        rig.start(c.begin, c.end, 3);
        static const char kRef[] = "A", kAlt[] = "C";
        uint32_t from = c.begin;
        if (c.variantAt >= 0) {
            rig.emitSnv(uint32_t(c.variantAt), text(kRef), {text(kAlt)});
            // The rows start on the variant's position on purpose. The engine skips it, so ten
            // rows from 250 leave nine positions, 251 to 259, and a memory use of 1024 + 16 * 9.
            from = uint32_t(c.variantAt);
        }
        // Equal GQs keep all ten positions in one band, so no block closes before stop().
        if (c.rows) rig.addRows(from, rowsOf(std::vector<int>(10, 50)));
        std::vector<std::string> lines;
        auto r = rig.stop(lines);
        EXPECT_EQ(r->headBlock.start, c.headStart);
        EXPECT_EQ(r->headBlock.end, c.headEnd);
        EXPECT_EQ(r->tailBlock.start, c.tailStart);
        EXPECT_EQ(r->tailBlock.end, c.tailEnd);
        EXPECT_EQ(records(lines).size(), c.records);
        EXPECT_EQ(r->memoryUsage(), c.memory);
        // Without a temporary directory the part lies beside the output,
        // named after it and the shard, with characters of its own.
        const std::string prefix = rig.dir.file("out.vcf_3_");
        // Searching backwards from index 0 can only match at the very start, so this tests for the
        // prefix. The 3 in it is the shard's seq.
        EXPECT_EQ(r->part.path().rfind(prefix, 0), 0u) << r->part.path();
        EXPECT_EQ(r->part.path().size(), prefix.size() + 6) << r->part.path();
    }
}

// An ID is taken only from a record with the same position, the same REF and at least one ALT in
// common. At POS 10, A to T skips rsLong, whose REF is AT, and matches the second ALT of rsMulti;
// A to C matches neither. The record at POS 30 matches but has no ID, so neither an ID nor DB is
// written.
TEST(VariantCallEngine, KnownSitesNeedTheReferenceAndASharedAllele) {
    Rig rig(EMIT_VARIANT);
    const std::string known = rig.dir.file("known.vcf");
    writeFile(known,
              "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
              "chr1\t5\trsBefore\tA\tT\t.\t.\t.\n"
              "chr1\t10\trsLong\tAT\tA\t.\t.\t.\n"
              "chr1\t10\trsMulti\tA\tG,T\t.\t.\t.\n"
              "chr1\t20\trsDel\tC\t<DEL>\t.\t.\t.\n"
              "chr1\t30\t.\tG\tA\t.\t.\t.\n"
              "chr1\t40\trsNonRef\tT\t<NON_REF>\t.\t.\t.\n"
              "chr1\t50\trsCnv\tA\t<CNV>\t.\t.\t.\n");
    indexVCFFile(known.c_str(), nullptr, nullptr);
    // The events are pointers obtained from the cache, so it stays alive until the last variant
    // has been emitted.
    VCFCache cache(known.c_str());
    cache.setContig("chr1");
    cache.advance(0, 1000);
    std::vector<const VCFCache::Event*> events;
    cache.query(0, 1000, events);
    ASSERT_EQ(events.size(), 7u);

    struct Case {
        // Positions are 0-based here and 1-based in the file, so 9 refers to the records at POS
        // 10.
        uint32_t pos;
        const char* ref;
        Allele alt;
        const char* id;  // "." for none
        bool db;
    } cases[] = {
        {9, "A", text("T"), "rsMulti", true},
        {9, "A", text("C"), ".", false},
        {9, "AT", text("A"), "rsLong", true},
        // Symbolic alleles the table does not know keep their text: equal
        // texts match, and two different ones never pass for each other.
        {19, "C", textOrSymbolicAllele("<DEL>", 5), "rsDel", true},
        {19, "C", textOrSymbolicAllele("<INV>", 5), ".", false},
        {29, "G", text("A"), ".", false},
        {39, "T", symbolicAllele(SYMBOLIC_NON_REF), "rsNonRef", true},
        {49, "A", textOrSymbolicAllele("<DUP>", 5), ".", false},
    };
    rig.start(0, 1000);
    for (const Case& c : cases) {
        // Emitting a variant replaces the entries before it with null, so the full list is put
        // back for each case. Its first entry, at POS 5, lies before all the sites tested.
        rig.engine->knownSites = events;
        rig.emitSnv(c.pos, text(c.ref), {c.alt});
        // Entries before the site are passed for good.
        EXPECT_EQ(rig.engine->knownSites[0], nullptr);
    }
    std::vector<std::string> lines;
    rig.stop(lines);
    std::vector<std::string> recs = records(lines);
    ASSERT_EQ(recs.size(), std::size(cases));
    for (size_t i = 0; i < recs.size(); ++i) {
        SCOPED_TRACE(recs[i]);
        EXPECT_EQ(field(recs[i], 2), cases[i].id);
        EXPECT_EQ(field(recs[i], 7).find("DB") != std::string::npos, cases[i].db);
    }
}

// A part handle whose writes fail as a full disk does.
class FullDisk : public IOHandle {
public:
    FullDisk() { rw_mode = 1; }
    IOHandle* clone() override { return nullptr; }
    IOHandle* open(const char*, const char*) override { return nullptr; }
    int close() override { return 0; }
    ssize_t read(void*, size_t) override { return -1; }
    // Returns -1 and leaves ENOSPC in err, from which the expected text "No space left on device"
    // is made.
    ssize_t write(const void*, size_t) override {
        err = ENOSPC;
        return -1;
    }
    long seek(long, int) override { return 0; }
    ssize_t read_until(void*, size_t, char) override { return -1; }
    int flush() override { return 0; }
};

// A write to the part can come from a variant record or from a closing block, and both must end in
// the same failure. The exception names the caller, and stderr names the part's path and the
// system error.
TEST(VariantCallEngine, AFailingPartWriteEndsTheShard) {
    for (bool block : {false, true}) {
        Rig rig(EMIT_GVCF);
        rig.start(0, 1000);
        // The writer takes ownership of the handle. The swap comes after start(), so the shard's
        // records go to the failing handle.
        rig.engine->writer->out.reset(new FullDisk);
        static const char kRef[] = "A", kAlt[] = "C";
        testing::internal::CaptureStderr();
        std::string failure = failureOf([&] {
            // Three bands are needed: the block at GQ 10 becomes the head in memory, and the one
            // at GQ 30 is written only once GQ 60 closes it.
            if (block) {
                // The second block is written into the part.
                rig.addRows(0, rowsOf({10, 30, 60}));
            } else {
                rig.emitSnv(5, text(kRef), {text(kAlt)});
                rig.emitSnv(6, text(kRef), {text(kAlt)});
            }
        });
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(failure.find("ProbeCaller: failed to write to temp file"), std::string::npos) << failure;
        EXPECT_NE(err.find(rig.engine->part.path() + ": No space left on device\n"), std::string::npos) << err;
    }
}

// The GVCF traversal fixture's rows and variants folded by the engine base
// through the real traversal, against the blocks the fixture folds by hand.
class FixtureCaller : public VariantCallAlgo {
public:
    class Engine : public VariantCallAlgo::Engine {
    public:
        Engine(AlgoContext* c, FixtureCaller* a) : VariantCallAlgo::Engine(c, a), owner(a) {}

        // The base start() runs first, because the block state set below would otherwise be lost
        // to its own setup. The whole contig serves as the reference window, so the base after any
        // variant can be found.
        void start() override {
            VariantCallAlgo::Engine::start();
            contig = &owner->contigFor(ctx->shard.contig);
            refStart = 0;
            refEnd = int32_t(contig->length);
            refBases.assign(contig->bases.begin(), contig->bases.end());
            // A variant of an earlier shard over this shard's start, as one
            // engine that had written it would know.
            for (const GVariant& v : contig->variants)
                if (v.start < ctx->shard.start && v.end > ctx->shard.start) {
                    // The same waiting state that emitVariant leaves. For a deletion over [998,
                    // 1003) and a shard from 1000, the rows of 1000 to 1002 are skipped and the
                    // first block starts at 1003. A variant reaching the contig's end has no
                    // following base, hence the dot.
                    block.end = v.start;
                    block.start = v.end;
                    block.bases.assign(1, v.end < contig->length ? contig->bases[v.end] : '.');
                }
            // Finds the first variant starting inside the shard by binary search, which needs the
            // fixture's variants sorted by start. Those that start earlier belong to the shard
            // before.
            next = std::lower_bound(contig->variants.begin(), contig->variants.end(), ctx->shard.start,
                                    [](const GVariant& v, uint32_t p) { return v.start < p; }) -
                   contig->variants.begin();
        }

        // Alternates between the rows up to the next variant and the variant itself over [from,
        // to). The index next carries over between calls, so steps must arrive in ascending order.
        void step(uint32_t from, uint32_t to) override {
            uint32_t cursor = from;
            while (next < contig->variants.size() && contig->variants[next].start < to) {
                const GVariant& v = contig->variants[next++];
                if (cursor < v.start) rows(cursor, v.start);
                std::vector<Allele> alts = {Allele{v.alt.data(), int32_t(v.alt.size()), 0}};
                std::vector<GenotypeLikelihoods> gls(1);
                gls[0].ploidy = 2;
                gls[0].gl = {-5, 0, -5};
                emitVariant(v.start, Allele{v.ref.data(), int32_t(v.ref.size()), 0}, alts, gls, nullptr, nullptr,
                            nullptr, 50);
                // Moves on by one base even when REF is longer. The remaining positions under a
                // deletion are still handed in, and the engine has to leave them out of the next
                // block.
                cursor = v.start + 1;
            }
            if (cursor < to) rows(cursor, to);
        }

    private:
        // Builds the flat arrays that addRefConfidence takes, with three likelihoods for each
        // position. The buffers are members, so their memory is reused from call to call.
        void rows(uint32_t from, uint32_t to) {
            bases.clear();
            depths.clear();
            likelihoods.clear();
            for (uint32_t p = from; p < to; ++p) {
                bases.push_back(contig->bases[p]);
                depths.push_back(contig->dp[p]);
                std::vector<double> r = rowOf(contig->gq[p], contig->pl2[p]);
                likelihoods.insert(likelihoods.end(), r.begin(), r.end());
            }
            addRefConfidence(from, to, bases.data(), depths.data(), likelihoods.data(), 3);
        }

        FixtureCaller* owner;
        const GContig* contig = nullptr;
        // Index of the first variant not yet emitted in this shard.
        size_t next = 0;
        std::vector<char> bases;
        std::vector<int32_t> depths;
        std::vector<double> likelihoods;
    };

    // The fixture is held by reference and must outlive the caller. INT_MAX is added as a final
    // bound above every possible GQ, so the last band has an upper end.
    FixtureCaller(AlgoContext* c, const GvcfFixture& f) : VariantCallAlgo(c, "FixtureCaller"), fixture(f) {
        modeMask |= modeBit(SHARDED_TRAVERSAL_MODE);
        sampleNames = f.samples;
        sampleIds = {0};
        sampleIndex = {0};
        emitMode = EMIT_GVCF;
        gqBands = testBands();
        gqBands.push_back(INT_MAX);
    }
    void open() override {
        VariantCallAlgo::open();
        // Follows the base open() because it uses the writer, whose index needs the contig list of
        // the fixture.
        writer->index->setContigs(gvcfContigList(fixture));
    }
    // Returns a reference into the fixture, which the engine keeps as a pointer for the whole
    // shard. An unknown name throws.
    const GContig& contigFor(const char* name) const {
        for (const auto& c : fixture.contigs)
            if (c.name == name) return c;
        throw std::runtime_error("no such contig");
    }
    Algo::Engine* newEngine(AlgoContext* c, int) override { return new Engine(c, this); }

    const GvcfFixture& fixture;
};

// The block lines of an output, and the positions of its other records.
std::string blocksAndSites(const std::string& path) {
    std::string out;
    for (const std::string& line : splitLines(decompressed(path))) {
        if (line.empty() || line[0] == '#') continue;
        auto f = splitTabs(line);
        // Block lines are compared in full, since they are what both sides fold. Other records
        // shrink to contig and position, as the two callers may fill the remaining columns
        // differently.
        out += f[4] == "<NON_REF>" ? line + "\n" : f[0] + ":" + f[1] + "\n";
    }
    return out;
}

// The hand-folded output of an unsplit traversal is the reference for the engine's output with
// several thread counts and shard sizes. Equal text for all of them shows that blocks cut at shard
// edges are joined again and that the order does not depend on threads.
TEST(VariantCallEngine, FoldsTheFixtureRowsAsTheHandFoldedTraversal) {
    const GvcfFixture f =
        makeGvcfFixture(11, {{"chr1", 30000}, {"chr2", 9001}, {"chrM", 777}}, 1, {{"chr1", {{10000, 16000}}}});
    TempDir dir;
    const std::string tmp = dir.file("tmp");
    mkdir(tmp.c_str(), 0700);
    GenomeIndex::Param param;
    param.kind = "vcf";
    param.wideBins = true;

    std::string expected;
    {
        AlgoContext ctx;
        ctx.tempDir = tmp;
        GvcfTestAlgo hand(&ctx, f, std::make_unique<GVCFWriter>("GvcfTest", param), dir.file("hand.g.vcf.gz"), true);
        hand.open();
        traverse(hand, ctx, wholeGenome(f), 1, 1u << 30);
        hand.close();
        expected = blocksAndSites(dir.file("hand.g.vcf.gz"));
    }
    // Guards against a hollow pass: two empty outputs would also compare equal.
    ASSERT_GT(expected.size(), 1000u);

    struct Config {
        // 1u << 30 exceeds the longest contig, 30000 bases, so nothing is split. Sizes of 7919 and
        // 1000 cut that contig into several shards, with edges inside blocks.
        int threads;
        uint32_t shardSize;
    } configs[] = {{1, 1u << 30}, {3, 7919}, {8, 1000}};
    for (Config c : configs) {
        SCOPED_TRACE("shards of " + std::to_string(c.shardSize) + " on " + std::to_string(c.threads));
        AlgoContext ctx;
        ctx.tempDir = tmp;
        FixtureCaller caller(&ctx, f);
        const std::string out = dir.file("engine" + std::to_string(c.shardSize) + ".g.vcf.gz");
        caller.outputPath = out;
        caller.open();
        RunOptions options;
        options.threadCount = c.threads;
        options.shardSize = c.shardSize;
        traverseReference(fixtureReference(f), options, ctx, {&caller});
        // Closing completes the output, so it comes before the file is read and before the search
        // for leftover parts.
        caller.close();
        EXPECT_EQ(blocksAndSites(out), expected);
        // The caller is still alive here, so the parts must be gone once it is closed, not only
        // when it is destroyed. The separate temporary directory makes any leftover file show up.
        EXPECT_EQ(runOk({"find", tmp, "-type", "f"}), "") << "parts left behind";
    }
}

}  // namespace

}  // namespace VariantCallEngine_test
