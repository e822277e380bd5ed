// VCFSplitWriter: a multi-sample call set split into a sites-only main
// output and one output per sample group while shard parts are appended.
// Checked against the same run written unsplit: RECID links the main and
// group lines one to one, each group's genotype columns are what
// `bcftools view -s` cuts out of the unsplit output, and tabix finds every
// record of every output, also records on the first base of an index bin.
#include "readdata/vcf/VCFSplitWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/iohandle/IOHandle.h"
#include "readdata/vcf/GvcfTraversal.h"
#include "support/TestSupport.h"

namespace VCFSplitWriter_test {

using namespace olvex::test;

namespace {

// Inserts a variant, dropping the ones it overlaps.
void putVariant(GContig& c, GVariant v) {
    auto& vs = c.variants;
    vs.erase(
        std::remove_if(vs.begin(), vs.end(), [&](const GVariant& o) { return o.start < v.end && v.start < o.end; }),
        vs.end());
    vs.insert(
        std::lower_bound(vs.begin(), vs.end(), v.start, [](const GVariant& o, uint32_t p) { return o.start < p; }), v);
}

GvcfFixture splitFixture() {
    GvcfFixture f = makeGvcfFixture(11, {{"chr1", 200000}, {"chr2", 70000}}, 5, {}, 250);
    GContig& c = f.contigs[0];
    // Dense records over the second tabix window (16384 bases), enough
    // compressed bytes that its bin keeps its own chunks, and records on the
    // last base of a window and of larger bins: indexed at their 1-based POS
    // they would land in the next bin, where a query of their base misses
    // them.
    std::mt19937 rng(5);
    for (uint32_t p = 16384; p < 32768; p += 2)
        putVariant(c, GVariant{p, p + 1, "A", "T", "DP=" + std::to_string(rng() % 100000)});
    for (uint32_t edge : {16384u, 32768u, 131072u, 147456u}) putVariant(c, GVariant{edge - 1, edge, "A", "C", "."});
    // Spans given by END: a symbolic deletion, and one whose INFO is longer
    // than one read of the splitter's buffer, END straddling its edge.
    putVariant(c, GVariant{50000, 51500, "A", "<DEL>", "END=51500"});
    std::string pad(65536 - 40, 'a');
    putVariant(c, GVariant{90000, 90450, "C", "<DEL>", "LONG=" + pad + ";END=90450"});
    return f;
}

std::string runSplit(const GvcfFixture& f, TempDir& dir, const std::string& main,
                     const std::map<std::string, std::vector<int>>* groups, int threads, uint32_t shardSize) {
    std::string tmp = dir.file("tmp");
    mkdir(tmp.c_str(), 0700);
    AlgoContext ctx;
    ctx.tempDir = tmp;
    GenomeIndex::Param param;
    param.kind = "vcf";
    std::string path = dir.file(main);
    std::unique_ptr<GVCFWriter> writer;
    if (groups) {
        auto split = std::make_unique<VCFSplitWriter>("Split", param);
        split->open(path.c_str(), *groups);
        writer = std::move(split);
    } else {
        writer = std::make_unique<GVCFWriter>("Split", param);
    }
    GvcfTestAlgo algo(&ctx, f, std::move(writer), path, false);
    algo.open();
    traverse(algo, ctx, wholeGenome(f), threads, shardSize);
    algo.close();
    return path;
}

std::vector<std::vector<std::string>> records(const std::string& path, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"bcftools", "view", "-H"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(path);
    CommandResult r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : splitLines(r.out)) out.push_back(splitTabs(line));
    return out;
}

// What tabix must print for one region query per record (its first and its
// last base): the file's lines overlapping each region, in file order.
void expectTabixFindsEveryRecord(const std::string& path) {
    struct Rec {
        std::string contig, line;
        long first, last;
    };
    std::vector<Rec> recs;
    for (const std::string& line : splitLines(decompressed(path))) {
        if (line.empty() || line[0] == '#') continue;
        auto f = splitTabs(line);
        long pos = std::stol(f[1]);
        long last = pos;
        size_t e = f[7].find("END=");
        if (e != std::string::npos && (e == 0 || f[7][e - 1] == ';')) last = std::stol(f[7].substr(e + 4));
        recs.push_back({f[0], line + "\n", pos, last});
    }
    ASSERT_GT(recs.size(), 100u);
    long maxSpan = 0;
    for (const Rec& r : recs) maxSpan = std::max(maxSpan, r.last - r.first);
    std::vector<std::string> argv = {"tabix", path};
    std::string expected;
    for (size_t i = 0; i < recs.size(); ++i) {
        // Every record outside the dense window, every 16th inside it.
        if (recs[i].contig == "chr1" && recs[i].first > 16384 && recs[i].first <= 32768 && i % 16) continue;
        for (long at : {recs[i].first, recs[i].last}) {
            const std::string& contig = recs[i].contig;
            argv.push_back(contig + ":" + std::to_string(at) + "-" + std::to_string(at));
            // Records are in file order: those overlapping `at` start at most
            // maxSpan before it.
            size_t j = i;
            while (j > 0 && recs[j - 1].contig == contig && recs[j - 1].first >= at - maxSpan) --j;
            for (; j < recs.size() && recs[j].contig == contig && recs[j].first <= at; ++j)
                if (recs[j].last >= at) expected += recs[j].line;
        }
    }
    CommandResult got = run(argv);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out == expected) << path << ": tabix misses or adds records";
}

TEST(VCFSplitWriter, GroupsLinkToTheMainOutputAndHoldTheirSamples) {
    GvcfFixture f = splitFixture();
    TempDir dir;
    std::string unsplit = runSplit(f, dir, "unsplit.vcf.gz", nullptr, 1, 1u << 30);
    // g1 is group 0 (map order) with samples 0 and 2; sample 4 is in none.
    std::map<std::string, std::vector<int>> groups = {{dir.file("g2.vcf.gz"), {3, 1}}, {dir.file("g1.vcf.gz"), {0, 2}}};
    std::string main = runSplit(f, dir, "main.vcf.gz", &groups, 4, 7000);

    auto all = records(unsplit);
    auto mainRecs = records(main);
    ASSERT_EQ(mainRecs.size(), all.size());
    ASSERT_GT(all.size(), 8000u);
    for (size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(mainRecs[i].size(), 8u) << "main output is sites-only";
        for (int k = 0; k < 7; ++k) ASSERT_EQ(mainRecs[i][k], all[i][k]) << "record " << i;
        std::string info = "RECID=" + std::to_string(i) + (all[i][7] == "." ? "" : ";" + all[i][7]);
        ASSERT_EQ(mainRecs[i][7], info);
    }
    CommandResult header = run({"bcftools", "view", "-h", main});
    EXPECT_NE(header.out.find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"), std::string::npos);

    const std::vector<std::pair<std::string, std::string>> expectSamples = {{"g1.vcf.gz", "S1,S3"},
                                                                            {"g2.vcf.gz", "S2,S4"}};
    for (const auto& [name, samples] : expectSamples) {
        SCOPED_TRACE(name);
        std::string g = dir.file(name);
        EXPECT_EQ(run({"bcftools", "query", "-l", g}).out, samples.substr(0, 2) + "\n" + samples.substr(3) + "\n");
        auto groupRecs = records(g);
        auto subset = records(unsplit, {"-s", samples});
        ASSERT_EQ(groupRecs.size(), all.size());
        for (size_t i = 0; i < all.size(); ++i) {
            const auto& gr = groupRecs[i];
            ASSERT_EQ(gr.size(), 11u);
            ASSERT_EQ(gr[0], mainRecs[i][0]);
            ASSERT_EQ(gr[1], mainRecs[i][1]);
            for (int k = 2; k < 7; ++k) ASSERT_EQ(gr[k], ".");
            ASSERT_EQ(gr[7], "RECID=" + std::to_string(i));
            ASSERT_EQ(std::vector<std::string>(gr.begin() + 8, gr.end()),
                      std::vector<std::string>(subset[i].begin() + 8, subset[i].end()))
                << "record " << i;
        }
        expectTabixFindsEveryRecord(g);
    }
    expectTabixFindsEveryRecord(main);
    EXPECT_EQ(run({"tabix", "-l", main}).out, "chr1\nchr2\n");
}

TEST(VCFSplitWriter, CorruptedPartLinesEndTheSplit) {
    TempDir dir;
    GenomeIndex::Param param;
    param.kind = "vcf";
    std::map<std::string, std::vector<int>> groups = {{dir.file("g.vcf"), {0}}};
    struct Case {
        std::string line;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"chr1\n", "Error: Split: corrupted temp file, no POS column at record 1\n"},
        {"chr1\tx5\t.\tA\tC\t.\t.\t.\tGT\t0/1\n",
         "Error: Split: corrupted temp file, invalid POS column at record 1\n"},
    };
    for (const Case& c : cases) {
        VCFSplitWriter w("Split", param);
        std::string main = dir.file("main.vcf");
        w.open(main.c_str(), groups);
        VCFHeader header;
        header.readText("##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n");
        w.writeHeader(header);
        std::string part = dir.file("part.vcf");
        std::string good = "chr1\t5\t.\tA\tC\t.\t.\t.\tGT\t0/1\n";
        writeFile(part, good + c.line);
        GVCFWriter::Result r;
        r.ci.reset(w.index->newContigIndex("chr1"));
        r.ci->init(0);
        r.ci->add(4, 5, (int64_t)good.size());
        r.ci->add(5, 6, (int64_t)(good.size() + c.line.size()));
        testing::internal::CaptureStderr();
        try {
            w.mergeTempFile(&r, part.c_str());
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Error: Split: Error splitting output");
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        w.close();
        // The good record before the corrupted one went out with RECID 0.
        EXPECT_EQ(readFile(dir.file("g.vcf")).substr(readFile(dir.file("g.vcf")).find("chr1\t")),
                  "chr1\t5\t.\t.\t.\t.\t.\tRECID=0\tGT\t0/1\n");
    }
}

}  // namespace

}  // namespace VCFSplitWriter_test
