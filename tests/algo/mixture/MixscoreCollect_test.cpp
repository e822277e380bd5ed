// Mixscore's collection of a call set through the real traversal: the
// entries, their resource flags and priors, for any thread count and any
// shard and window size, held against bcftools.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "algo/mixture/Mixscore.h"
#include "algo/mixture/VariantRecords.h"
#include "main/RunOptions.h"
#include "readdata/FastaReference.h"
#include "support/TestSupport.h"
#include "support/TraversalSupport.h"

namespace MixscoreCollect_test {

using namespace olvex::test;

namespace {

const std::vector<std::pair<std::string, uint32_t>> kContigs = {{"chr1", 60000}, {"chr2", 40000}};

std::string vcfHeader() {
    std::string h =
        "##fileformat=VCFv4.2\n"
        "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
        "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
        "##FILTER=<ID=X,Description=\"X\">\n"
        "##INFO=<ID=QD,Number=1,Type=Float,Description=\"QD\">\n"
        "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"MQ\">\n"
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"DP\">\n";
    for (const auto& [name, length] : kContigs)
        h += "##contig=<ID=" + name + ",length=" + std::to_string(length) + ">\n";
    return h + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
}

// Writes NAME.vcf.gz (bgzip) and its tabix index from the records' text;
// the path of the compressed file.
std::string writeVcf(const TempDir& dir, const std::string& name, const std::string& records) {
    const std::string path = dir.file(name + ".vcf");
    writeFile(path, vcfHeader() + records);
    runOk({"bgzip", "-f", path});
    runOk({"tabix", "-f", "-p", "vcf", path + ".gz"});
    return path + ".gz";
}

struct Layout {
    const char* label;
    int threads;
    uint32_t shard, window;
};

// Constructs Mixscore from `segment` against `referencePath`, opens it and
// traverses the reference in `layout`; the collected data.
std::vector<VariantDatum> collect(const std::string& referencePath, std::vector<std::string> segment,
                                  const Layout& layout) {
    FastaReference reference;
    reference.open(referencePath.c_str());
    AlgoContext ctx;
    ctx.reference = &reference;
    segment.insert(segment.begin(), "Mixscore");
    std::vector<char*> argv;
    for (std::string& w : segment) argv.push_back(w.data());
    testing::internal::CaptureStderr();
    Mixscore algo(&ctx, int(argv.size()), argv.data());
    testing::internal::GetCapturedStderr();
    algo.open();
    RunOptions options;
    options.threadCount = layout.threads;
    options.shardSize = layout.shard;
    options.windowSize = layout.window;
    traverseReference(referencePath, options, ctx, {&algo});
    // Not closed: close trains on the data; the destructor releases the
    // inputs.
    return algo.data();
}

// Every field the collection sets, as text (NaN prints as "nan").
std::string describe(const VariantDatum& d) {
    std::ostringstream s;
    s << d.contig << ":" << d.pos << " len=" << d.length << " type=" << d.variantType << " n=" << d.alleleCount
      << " snp=" << d.snp << " ti=" << d.transition << " qual=" << d.qual << " agg=" << d.aggregate
      << " known=" << d.known << " truth=" << d.truth << " training=" << d.training << " bad=" << d.bad
      << " cc=" << d.consensusCount << " prior=" << d.prior << " lod=" << d.lod << " culprit=" << d.culprit
      << " outlier=" << d.outlier << " x=[";
    for (double v : d.annotations) s << (std::isnan(v) ? std::string("nan") : std::to_string(v)) << ",";
    return s.str() + "]";
}

// A random call set, three resources and an aggregate file, written once.
struct RandomCallSet {
    TempDir dir;
    std::string reference, input, aggregate, truth, known, bad;
    std::vector<std::string> segment;

    RandomCallSet() {
        reference = dir.file("ref.fa");
        writeNReference(reference, kContigs);
        std::mt19937 rng(20261214);
        auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
        auto pick = [&](int n) { return int(rng() % unsigned(n)); };
        const char* bases = "ACGT";
        // An allele text of a class: 0 SNP, 1 deletion, 2 insertion, 3 two SNP alleles.
        auto alleles = [&](int cls, std::string& ref, std::string& alt) {
            ref = std::string(1, bases[pick(4)]);
            std::string other(1, bases[(std::string(bases).find(ref[0]) + 1 + pick(3)) % 4]);
            if (cls == 0) alt = other;
            if (cls == 1) {
                alt = ref;
                for (int k = 0, n = 1 + pick(6); k < n; ++k) ref += bases[pick(4)];
            }
            if (cls == 2) alt = ref + "AC";
            if (cls == 3) alt = other + "," + bases[(std::string(bases).find(other[0]) == 0 ? 1 : 0)];
        };
        auto classOf = [&]() { return chance(0.6) ? 0 : chance(0.5) ? 1 : chance(0.7) ? 2 : 3; };
        auto record = [&](const std::string& contig, uint32_t pos, int cls, const std::string& filter,
                          const std::string& info) {
            std::string ref, alt;
            alleles(cls, ref, alt);
            return contig + "\t" + std::to_string(pos + 1) + "\t.\t" + ref + "\t" + alt + "\t" +
                   std::to_string(10 + pick(900)) + "." + std::to_string(pick(10)) + "\t" + filter + "\t" + info + "\n";
        };
        auto info = [&]() {
            std::string s;
            if (!chance(0.1)) s += "QD=" + std::to_string(pick(400) / 10.0) + ";";
            s += "DP=" + std::to_string(pick(90));
            if (!chance(0.1)) s += ";MQ=" + std::to_string(40 + pick(200) / 10.0);
            return s;
        };
        auto filter = [&]() { return chance(0.7) ? std::string("PASS") : chance(0.6) ? "." : "LowQual"; };

        // Input positions, some just before a multiple of 1000 so that
        // deletions cross window edges; aggregate records at a sixth of them
        // and at positions of their own.
        std::map<std::string, std::vector<uint32_t>> positions;
        std::string inputText, aggregateText, truthText, knownText, badText;
        for (const auto& [contig, length] : kContigs) {
            std::vector<uint32_t> aggregatePositions;
            for (uint32_t pos = 3 + pick(40); pos + 20 < length; pos += 5 + pick(70)) {
                if (pos % 1000 < 990 && chance(0.05)) pos = pos / 1000 * 1000 + 998;
                if (pos + 20 >= length) break;
                positions[contig].push_back(pos);
                inputText += record(contig, pos, classOf(), filter(), info());
                if (chance(0.15)) aggregatePositions.push_back(pos);
                if (chance(0.05)) aggregatePositions.push_back(pos + 1 + pick(3));
            }
            std::sort(aggregatePositions.begin(), aggregatePositions.end());
            aggregatePositions.erase(std::unique(aggregatePositions.begin(), aggregatePositions.end()),
                                     aggregatePositions.end());
            for (uint32_t p : aggregatePositions) aggregateText += record(contig, p, classOf(), filter(), info());
            // Resources: about a third of the call set's positions, each with
            // a random class (so some disagree), and positions of their own.
            for (std::string* text : {&truthText, &knownText, &badText}) {
                std::vector<uint32_t> chosen;
                for (uint32_t p : positions[contig])
                    if (chance(0.35)) chosen.push_back(p);
                for (int k = 0; k < 40; ++k) chosen.push_back(uint32_t(10 + pick(int(length) - 40)));
                std::sort(chosen.begin(), chosen.end());
                chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
                for (uint32_t p : chosen) *text += record(contig, p, classOf(), filter(), ".");
            }
        }
        input = writeVcf(dir, "input", inputText);
        aggregate = writeVcf(dir, "aggregate", aggregateText);
        truth = writeVcf(dir, "truth", truthText);
        known = writeVcf(dir, "known", knownText);
        bad = writeVcf(dir, "bad", badText);
        segment = {"--vcf",
                   input,
                   "--var_type",
                   "BOTH",
                   "--resource",
                   truth,
                   "--resource_param",
                   "truth,known=false,training=true,truth=true,consensus=true,prior=15",
                   "--resource",
                   known,
                   "--resource_param",
                   "dbsnp,known=true,training=false,truth=false,consensus=true,prior=2.0",
                   "--resource",
                   bad,
                   "--resource_param",
                   "bad,bad=true,prior=10",
                   "--aggregate_data",
                   aggregate,
                   "--annotation",
                   "QD",
                   "--annotation",
                   "MQ",
                   "--tranches_file",
                   dir.file("out.tranches"),
                   dir.file("out.recal.vcf")};
    }
};

RandomCallSet& callSet() {
    static RandomCallSet set;
    return set;
}

// The collected list does not depend on the thread count, the shard size or
// the window size: records across window and shard edges are read once and
// matched once, and the call set's and the aggregate file's entries of one
// window are merged in position order.
TEST(MixscoreCollect, SameDataForAnyThreadsShardsAndWindows) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    RandomCallSet& set = callSet();
    const Layout layouts[] = {
        {"one thread, 1 Mb shards", 1, 1000000, 1000},     {"eight threads, 1 kb shards", 8, 1000, 1000},
        {"eight threads, 100 kb shards", 8, 100000, 1000}, {"three threads, 457/61", 3, 457, 61},
        {"eight threads, 300/100", 8, 300, 100},
    };
    std::vector<VariantDatum> first;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.label);
        std::vector<VariantDatum> data = collect(set.reference, set.segment, layout);
        if (&layout == &layouts[0]) {
            first = data;
            ASSERT_GT(first.size(), 1000u);
            continue;
        }
        ASSERT_EQ(data.size(), first.size());
        for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(describe(data[i]), describe(first[i])) << "entry " << i;
    }
}

// The records bcftools gives for a command: CHROM, POS (1-based), REF, ALT.
using Site = std::pair<std::string, uint32_t>;
std::set<Site> isecSites(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"bcftools", "isec"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::set<Site> out;
    for (const std::string& line : splitLines(runOk(argv))) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        std::string chrom;
        uint32_t pos = 0;
        f >> chrom >> pos;
        out.emplace(chrom, pos);
    }
    return out;
}

// Flags, consensus counts, priors and annotation values equal what bcftools
// gives: a resource marks an entry when it holds a record at the entry's
// position whose class (SNP or indel) agrees and whose FILTER passes
// (`isec -c both` over the passing records); a bad resource marks every entry
// at its positions (`isec -c all` over every record).
TEST(MixscoreCollect, FlagsAndPriorsEqualBcftools) {
    for (const char* tool : {"bgzip", "tabix", "bcftools", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    RandomCallSet& set = callSet();
    std::vector<VariantDatum> data = collect(set.reference, set.segment, {"one thread", 1, 1000000, 1000});

    auto passing = [&](const std::string& path) {
        const std::string out = path.substr(0, path.size() - 7) + ".pass.vcf.gz";
        runOk({"bcftools", "view", "-f", ".,PASS", "-Oz", "-o", out, path});
        runOk({"tabix", "-f", "-p", "vcf", out});
        return out;
    };
    struct Resource {
        std::string path;
        bool known, truth, training, consensus;
        double prior;
    };
    const std::vector<Resource> resources = {{passing(set.truth), false, true, true, true, 15},
                                             {passing(set.known), true, false, false, true, 2.0},
                                             {passing(set.bad), false, false, false, false, 10}};

    struct Expected {
        bool known = false, truth = false, training = false, bad = false;
        int consensus = 0;
        double prior = 2.0;
        std::string ref, qd, mq;
    };
    // Keyed by (aggregate, CHROM, POS): a file holds one record a position.
    std::map<std::tuple<bool, std::string, uint32_t>, Expected> expected;
    for (bool aggregate : {false, true}) {
        const std::string source = passing(aggregate ? set.aggregate : set.input);
        for (const std::string& line :
             splitLines(runOk({"bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%QD\t%MQ\n", source}))) {
            std::istringstream f(line);
            std::string chrom;
            uint32_t pos = 0;
            Expected e;
            f >> chrom >> pos >> e.ref >> e.qd >> e.mq;
            expected[{aggregate, chrom, pos}] = e;
        }
        for (const Resource& r : resources)
            for (const Site& s : isecSites({"-c", "both", "-n=2", "-w1", source, r.path})) {
                Expected& e = expected.at({aggregate, s.first, s.second});
                e.known |= r.known;
                e.truth |= r.truth;
                e.training |= r.training;
                e.consensus += r.consensus;
                e.prior = std::max(e.prior, r.prior);
            }
        for (const Site& s : isecSites({"-c", "all", "-n=2", "-w1", source, set.bad}))
            expected.at({aggregate, s.first, s.second}).bad = true;
    }

    ASSERT_EQ(data.size(), expected.size());
    std::map<int, std::string> contigNames = {{0, "chr1"}, {1, "chr2"}};
    size_t marked = 0, bad = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        const VariantDatum& d = data[i];
        if (i > 0) {
            const VariantDatum& p = data[i - 1];
            ASSERT_TRUE(std::tie(p.contig, p.pos) <= std::tie(d.contig, d.pos)) << "entry " << i << " out of order";
        }
        SCOPED_TRACE(describe(d));
        ASSERT_TRUE(contigNames.count(d.contig));
        auto found = expected.find({d.aggregate, contigNames[d.contig], d.pos + 1});
        ASSERT_TRUE(found != expected.end());
        const Expected* e = &found->second;
        EXPECT_EQ(d.length, e->ref.size());
        EXPECT_EQ(d.known, e->known);
        EXPECT_EQ(d.truth, e->truth);
        EXPECT_EQ(d.training, e->training);
        EXPECT_EQ(d.bad, e->bad);
        EXPECT_EQ(d.consensusCount, e->consensus);
        EXPECT_NEAR(d.prior, priorLog10Odds(e->prior), 1e-12);
        ASSERT_EQ(d.annotations.size(), 2u);
        for (int j = 0; j < 2; ++j) {
            const std::string& text = j == 0 ? e->qd : e->mq;
            if (text == ".")
                EXPECT_TRUE(std::isnan(d.annotations[j]));
            else
                EXPECT_NEAR(d.annotations[j], std::stod(text), 1e-4);
        }
        marked += d.known || d.truth;
        bad += d.bad;
    }
    // The fixture exercises matches, mismatched classes and bad sites.
    EXPECT_GT(marked, 100u);
    EXPECT_GT(bad, 50u);
}

// Hand-written records, one case a position (1-based POS in the comment).
const char kCaseRecords[] =
    // 101: a SNP; the INDEL resource record here sets only `bad`.
    "chr1\t101\t.\tA\tG\t50\tPASS\tQD=1.5;MQ=60\n"
    // 201: FILTER "pass" and "PASS" resource records are both accepted.
    "chr1\t201\t.\tC\tT\t50\t.\tQD=2,3,4;MQ\n"
    // 301: a resource record with another FILTER name is skipped; QD "."
    // is a missing value.
    "chr1\t301\t.\tN\tT\t50\tPASS\tQD=.\n"
    // 401: FILTER "PASS;X" is dropped unless X is ignored.
    "chr1\t401\t.\tA\tC\t50\tPASS;X\tQD=4\n"
    // 501: A to g: no transition.
    "chr1\t501\t.\tA\tg\t.\tPASS\tQD=5;QD=6\n"
    // 601: two ALT entries: SNP class, not `snp`.
    "chr1\t601\t.\tA\tG,T\t50\tPASS\tQD=6\n"
    // 701: a deletion: dropped with --var_type SNP.
    "chr1\t701\t.\tAT\tA\t50\tPASS\tQD=7\n"
    // 998: a deletion across the window edge at 1000, read once; the
    // consensus resource's deletion there counts once.
    "chr1\t998\t.\tACGTAC\tA\t50\tPASS\tQD=8\n"
    // 1101: an MNP is of SNP class.
    "chr1\t1101\t.\tAC\tGT\t50\tPASS\tQD=9\n";

const char kCaseResource[] =
    "chr1\t101\t.\tAT\tA\t.\tPASS\t.\n"
    "chr1\t201\t.\tC\tT\t.\tpass\t.\n"
    "chr1\t301\t.\tN\tT\t.\tLowQual\t.\n"
    "chr1\t601\t.\tA\tT\t.\tPASS\t.\n"
    "chr1\t998\t.\tACGTAC\tA\t.\tPASS\t.\n";

const char kCaseResource2[] = "chr1\t201\t.\tC\tA\t.\tPASS\t.\n";

TEST(MixscoreCollect, RecordCases) {
    for (const char* tool : {"bgzip", "tabix", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    TempDir dir;
    const std::string reference = dir.file("ref.fa");
    writeNReference(reference, kContigs);
    const std::string input = writeVcf(dir, "cases", kCaseRecords);
    const std::string resource = writeVcf(dir, "res", kCaseResource);
    const std::string resource2 = writeVcf(dir, "res2", kCaseResource2);
    auto segment = [&](const char* varType, bool ignoreX) {
        std::vector<std::string> s = {
            "--vcf",           input,         "--var_type",       varType,
            "--resource",      resource,      "--resource_param", "r1,known=true,bad=true,consensus=true,prior=12",
            "--resource",      resource2,     "--resource_param", "r2,truth=true,consensus=true,prior=7",
            "--annotation",    "QD",          "--annotation",     "MQ",
            "--tranches_file", dir.file("t"), dir.file("o.vcf")};
        if (ignoreX) s.insert(s.begin(), {"--ignore_input_filters", "Y,X"});
        return s;
    };
    const double nan = std::nan("");
    struct Case {
        uint32_t pos;  // 0-based
        uint16_t type, count;
        bool snp, transition, known, truth, bad;
        int consensus;
        double prior;  // Phred
        double qd, mq, qual;
    } cases[] = {
        {100, 1, 1, true, true, false, false, true, 0, 2, 1.5, 60, 50},
        {200, 1, 1, true, true, true, true, true, 2, 12, 2, nan, 50},
        {300, 1, 1, true, true, false, false, true, 0, 2, nan, nan, 50},
        {400, 1, 1, true, false, false, false, false, 0, 2, 4, nan, 50},
        {500, 1, 1, true, false, false, false, false, 0, 2, 6, nan, 0},
        {600, 1, 2, false, false, true, false, true, 1, 12, 6, nan, 50},
        {700, 2, 1, false, false, false, false, false, 0, 2, 7, nan, 50},
        {997, 2, 1, false, false, true, false, true, 1, 12, 8, nan, 50},
        {1100, 4, 1, false, false, false, false, false, 0, 2, 9, nan, 50},
    };
    struct Run {
        const char* varType;
        bool ignoreX;
        std::set<uint32_t> dropped;
    } runs[] = {
        {"BOTH", true, {}},
        {"BOTH", false, {400}},
        {"snp", false, {400, 700, 997}},
        {"INDEL", true, {100, 200, 300, 400, 500, 600, 1100}},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(std::string(r.varType) + (r.ignoreX ? " ignoring X" : ""));
        // Windows of 100 bases put the deletion at 998 across an edge.
        std::vector<VariantDatum> data = collect(reference, segment(r.varType, r.ignoreX), {"w", 2, 10000, 100});
        size_t k = 0;
        for (const Case& c : cases) {
            if (r.dropped.count(c.pos)) continue;
            SCOPED_TRACE("POS " + std::to_string(c.pos + 1));
            ASSERT_LT(k, data.size());
            const VariantDatum& d = data[k++];
            EXPECT_EQ(d.pos, c.pos);
            EXPECT_EQ(d.variantType, c.type);
            EXPECT_EQ(d.alleleCount, c.count);
            EXPECT_EQ(d.snp, c.snp);
            EXPECT_EQ(d.transition, c.transition);
            EXPECT_EQ(d.known, c.known);
            EXPECT_EQ(d.truth, c.truth);
            EXPECT_EQ(d.bad, c.bad);
            EXPECT_EQ(d.consensusCount, c.consensus);
            EXPECT_NEAR(d.prior, priorLog10Odds(c.prior), 1e-12);
            EXPECT_EQ(d.qual, c.qual);
            ASSERT_EQ(d.annotations.size(), 2u);
            for (int j = 0; j < 2; ++j) {
                const double want = j == 0 ? c.qd : c.mq;
                EXPECT_EQ(std::isnan(d.annotations[j]), std::isnan(want)) << j;
                if (!std::isnan(want)) {
                    EXPECT_EQ(d.annotations[j], want) << j;
                }
            }
        }
        EXPECT_EQ(k, data.size());
    }
    // The default prior, Phred 2, as log10 odds.
    EXPECT_NEAR(priorLog10Odds(2), std::log10(1 - std::pow(10, -0.2)) - std::log10(std::pow(10, -0.2)), 1e-12);
    EXPECT_NEAR(priorLog10Odds(2), -0.2329, 1e-4);
}

}  // namespace

}  // namespace MixscoreCollect_test
