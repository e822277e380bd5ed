// GVCFWriter: reference blocks joined across shard seams. A test caller
// (GvcfTraversal.h) writes random GQ bands and variants shard by shard on
// several threads; whatever the shard size and thread count, the output must
// be the bytes one shard per contig gives, its records must tile every
// contig, and bcftools and tabix must read it back. Partial outputs of a
// sharded traversal joined with GVCFWriter::merge must give the same bytes.
#include "readdata/vcf/GVCFWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "readdata/iohandle/IOHandle.h"
#include "readdata/vcf/GvcfTraversal.h"
#include "readdata/vcf/VCFHeader.h"
#include "support/TestSupport.h"

namespace GVCFWriter_test {

using namespace olvex::test;

namespace {

// Depth equals the position, so the depths left after a merge show which positions survived.
// Qualities run from low to low + 9 and therefore stay inside the band [low, low + 10).
GQBlock blockOf(uint32_t start, uint32_t end, int low, std::vector<int32_t> minPL = {0, 30, 450}) {
    GQBlock b;
    b.bandLow = low;
    b.bandHigh = low + 10;
    b.start = start;
    b.end = end;
    for (uint32_t p = start; p < end; ++p) {
        b.GQs.push_back(low + (int)(p % 10));
        b.DPs.push_back((int)p);
        b.bases.push_back("ACGT"[p % 4]);
    }
    b.minPL = std::move(minPL);
    return b;
}

// A block waiting behind a variant [end, start).
GQBlock waiting(uint32_t variantPos, uint32_t variantEnd) {
    // A deletion over [10, 20) gives end 10 and start 20, which describe prints as "20-10". The
    // block has one base but no depths or qualities.
    GQBlock b;
    b.end = variantPos;
    b.start = variantEnd;
    b.bases = {'G'};
    return b;
}

// Shows the number of qualities and only the first and last depth, enough to see a wrong cut
// because depths rise with position in blockOf.
std::string describe(const GQBlock& b) {
    std::string s = std::to_string(b.start) + "-" + std::to_string(b.end) + " band " + std::to_string(b.bandLow) +
                    " n" + std::to_string(b.GQs.size());
    if (!b.DPs.empty()) s += " dp" + std::to_string(b.DPs.front()) + ".." + std::to_string(b.DPs.back());
    for (int v : b.minPL) s += " " + std::to_string(v);
    return s;
}

// mergeGQBlock changes both arguments. When two blocks become one, the result sits in the second
// and the first is left empty, so the second is the one that can still grow at the next seam.
TEST(MergeGQBlock, SeamCases) {
    struct Case {
        const char* what;
        GQBlock b1, b2;
        std::string after1, after2;
    };
    // In the first case [10,15) and [15,20) give a second block [10,20) with PLs 0, min(40,25) =
    // 25 and min(300,500) = 300. Where blocks overlap, the earlier one keeps its values: [10,15)
    // against [12,20) in another band leaves [15,20) with depths 15 to 19. A later block that ends
    // inside the earlier one, as [12,15) in [10,20), cuts it at 15 and takes over the result.
    std::vector<Case> cases = {
        {"same band, touching: joined, lists concatenated, minPL element-wise minimum",
         blockOf(10, 15, 20, {0, 40, 300}), blockOf(15, 20, 20, {0, 25, 500}), "20-20 band -1 n0",
         "10-20 band 20 n10 dp10..19 0 25 300"},
        {"other band, touching: both kept", blockOf(10, 15, 20), blockOf(15, 20, 30),
         "10-15 band 20 n5 dp10..14 0 30 450", "15-20 band 30 n5 dp15..19 0 30 450"},
        {"other band, overlapping: the later block loses the overlap", blockOf(10, 15, 20), blockOf(12, 20, 30),
         "10-15 band 20 n5 dp10..14 0 30 450", "15-20 band 30 n5 dp15..19 0 30 450"},
        {"same band, overlapping: joined once", blockOf(10, 15, 20), blockOf(12, 20, 20), "20-20 band -1 n0",
         "10-20 band 20 n10 dp10..19 0 30 450"},
        {"later block ends inside the earlier: the earlier is cut there and moves on", blockOf(10, 20, 20),
         blockOf(12, 15, 30), "15-15 band -1 n0", "10-15 band 20 n5 dp10..14 0 30 450"},
        {"later block ends where the earlier starts: replaced", blockOf(10, 20, 20), blockOf(5, 10, 20),
         "10-10 band -1 n0", "10-20 band 20 n10 dp10..19 0 30 450"},
        {"gap: nothing joins", blockOf(10, 15, 20), blockOf(16, 20, 20), "10-15 band 20 n5 dp10..14 0 30 450",
         "16-20 band 20 n4 dp16..19 0 30 450"},
        {"earlier waits behind a deletion reaching into the later block: the later is trimmed", waiting(10, 20),
         blockOf(15, 30, 20), "20-10 band -1 n0", "20-30 band 20 n10 dp20..29 0 30 450"},
        {"earlier waits, later block beyond it: nothing", waiting(10, 20), blockOf(25, 30, 20), "20-10 band -1 n0",
         "25-30 band 20 n5 dp25..29 0 30 450"},
        {"earlier waits, later block inside the deletion: replaced by the waiting block", waiting(10, 20),
         blockOf(12, 18, 20), "18-18 band -1 n0", "20-10 band -1 n0"},
        {"later waits behind a variant inside the earlier block: the earlier is cut", blockOf(10, 20, 20),
         waiting(15, 16), "10-15 band 20 n5 dp10..14 0 30 450", "16-15 band -1 n0"},
        {"later waits behind a variant beyond the earlier block: nothing", blockOf(10, 20, 20), waiting(25, 26),
         "10-20 band 20 n10 dp10..19 0 30 450", "26-25 band -1 n0"},
    };
    for (Case& c : cases) {
        mergeGQBlock(c.b1, c.b2);
        EXPECT_EQ(describe(c.b1), c.after1) << c.what;
        EXPECT_EQ(describe(c.b2), c.after2) << c.what;
        for (const GQBlock* b : {&c.b1, &c.b2})
            if (b->start < b->end) {
                // describe leaves out the bases, so the list lengths are checked here. The test on
                // start and end skips empty and waiting blocks, whose lists do not follow end -
                // start.
                EXPECT_EQ(b->GQs.size(), b->end - b->start) << c.what;
                EXPECT_EQ(b->bases.size(), b->end - b->start) << c.what;
            }
    }

    // Same band and touching, so these two would be joined, but two PLs and three PLs have no
    // element-wise minimum. The merge has to throw.
    GQBlock haploid = blockOf(10, 15, 20, {0, 30}), diploid = blockOf(15, 20, 20);
    EXPECT_THROW(mergeGQBlock(haploid, diploid), std::runtime_error);
}

// The caller sets start and end first, since they decide how many entries each list gets: 100 to
// 104 repeats DP 12 and GQ 30 four times. MIN_DP 3 is not used, the bases are filled with '.'
// because the sample columns do not carry them, and both band limits become the record's GQ.
TEST(ParseGQBlock, TakesDepthQualityAndLikelihoodsOfARecord) {
    GQBlock b;
    b.start = 100;
    b.end = 104;
    ASSERT_TRUE(parseGQBlock(b, "GT:DP:GQ:MIN_DP:PL", "0/0:12:30:3:0,30,450"));
    EXPECT_EQ(b.DPs, std::vector<int32_t>(4, 12));
    EXPECT_EQ(b.GQs, std::vector<int32_t>(4, 30));
    EXPECT_EQ(b.minPL, (std::vector<int32_t>{0, 30, 450}));
    EXPECT_EQ(std::string(b.bases.begin(), b.bases.end()), "....");
    EXPECT_EQ(b.bandLow, 30);
    EXPECT_EQ(b.bandHigh, 30);

    GQBlock bad;
    bad.start = 0;
    bad.end = 2;
    EXPECT_FALSE(parseGQBlock(bad, "GT:DP:PL", "0/0:12:0,3,4"));  // no GQ
    EXPECT_FALSE(parseGQBlock(bad, "GT:DP:GQ", "0/0:12"));        // columns do not match
    EXPECT_FALSE(parseGQBlock(bad, "GT:DP:GQ", "0/0:x:3"));       // not a number
}

struct Run {
    std::string text;  // decompressed output
    std::string path;
};

// One traversal of the fixture into `out` (in `dir`), regions cut into
// shards of shardSize.
std::string runTraversal(const GvcfFixture& f, TempDir& dir, const std::string& out, int threads, uint32_t shardSize,
                         const std::vector<ShardRegion>& regions, bool partial, bool aware = true) {
    std::string tmp = dir.file("tmp");
    // Several runs share one TempDir, so after the first one the directory exists already; the
    // result of mkdir is ignored for that reason.
    mkdir(tmp.c_str(), 0700);
    AlgoContext ctx;
    // A partial run differs from a whole one in two settings, this mode and the uncompacted index
    // below. Its output is meant as input for GVCFWriter::merge.
    ctx.mode = partial ? SHARDED_TRAVERSAL_MODE : TRAVERSAL_MODE;
    ctx.tempDir = tmp;
    GenomeIndex::Param param;
    param.kind = "vcf";
    param.uncompacted = partial;
    param.wideBins = true;
    std::string path = dir.file(out);
    GvcfTestAlgo algo(&ctx, f, std::make_unique<GVCFWriter>("GvcfTest", param), path, true);
    // Has to be set before traverse starts, because the shards are processed there.
    algo.awareOfEarlierVariants = aware;
    algo.open();
    traverse(algo, ctx, regions, threads, shardSize);
    algo.close();
    // Checked after close, when the part files must have been merged and removed. find prints
    // nothing if no regular file remains.
    EXPECT_EQ(runOk({"find", tmp, "-type", "f"}), "") << "parts left behind";
    return path;
}

// Records of the output as (contig, first, last) 1-based, from bcftools.
struct Span {
    std::string contig;
    long first, last;
};

std::vector<Span> spans(const std::string& path) {
    CommandResult r = run({"bcftools", "query", "-f", "%CHROM\t%POS\t%INFO/END\t%REF\n", path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Span> out;
    for (const std::string& line : splitLines(r.out)) {
        auto f = splitTabs(line);
        long pos = std::stol(f[1]);
        // bcftools prints "." for a record without END, and the last position then follows from
        // REF: POS 91 with 20 reference bases ends at 110.
        long last = f[2] == "." ? pos + (long)f[3].size() - 1 : std::stol(f[2]);
        out.push_back({f[0], pos, last});
    }
    return out;
}

// Every contig is covered from 1 to its length, record after record, with no
// gap and no overlap.
void expectTiling(const GvcfFixture& f, const std::string& path) {
    // `next` is the position where the coming record must start. A contig of length 777 is
    // complete when it reaches 778, so a missing tail fails as well as a hole in the middle.
    std::vector<Span> s = spans(path);
    size_t i = 0;
    for (const auto& c : f.contigs) {
        long next = 1;
        for (; i < s.size() && s[i].contig == c.name; ++i) {
            ASSERT_EQ(s[i].first, next) << c.name << " record " << i;
            ASSERT_GE(s[i].last, s[i].first) << c.name << " record " << i;
            next = s[i].last + 1;
        }
        EXPECT_EQ(next, (long)c.length + 1) << c.name;
    }
    // Records left over here belong to a contig that is unknown or out of order, since the inner
    // loop stops at the first name that does not match.
    EXPECT_EQ(i, s.size());
}

// Drops header lines and #FGQB block lines alike, because both begin with '#'. An empty body
// therefore means that a partial output has no records at all.
std::string body(const std::string& text) {
    std::string out;
    for (const std::string& line : splitLines(text))
        if (line.empty() || line[0] != '#') out += line + "\n";
    return out;
}

// One hand-made shard part: its records (line and 0-based span) and edge
// blocks.
struct HandPart {
    GQBlock head, tail;
    // The span is kept beside the line because the index needs it and the text is not parsed
    // again. It must agree with the POS and the REF or END of the line.
    std::vector<std::tuple<std::string, uint32_t, uint32_t>> records;
};

GQBlock emptyBlockAt(uint32_t at) {
    GQBlock b;
    b.start = b.end = at;
    return b;
}

// Only the length of REF matters, as it sets the span; with '.' as INFO there is no END to read it
// from.
std::string variantAt(uint32_t pos0, size_t refLength) {
    return "chr1\t" + std::to_string(pos0 + 1) + "\t.\t" + std::string(refLength, 'A') + "\tC\t50\tPASS\t.\tGT\t0/1\n";
}

// The exclusive 0-based `end` goes into END unchanged. DP and MIN_DP are both `dp`, so a summary
// showing two different values proves that other depths were mixed in.
std::string blockRecordAt(uint32_t pos0, uint32_t end, int dp, int gq) {
    return "chr1\t" + std::to_string(pos0 + 1) + "\t.\tA\t<NON_REF>\t.\t.\tEND=" + std::to_string(end) +
           "\tGT:DP:GQ:MIN_DP:PL\t0/0:" + std::to_string(dp) + ":" + std::to_string(gq) + ":" + std::to_string(dp) +
           ":0," + std::to_string(gq) + ",300\n";
}

// Appends the parts through a GVCFWriter; each output record summarised as
// "POS-LAST", blocks with ":DP/MIN_DP".
std::vector<std::string> appendParts(TempDir& dir, std::vector<HandPart>& parts) {
    // Plays the part of the shard workers: it writes each part file with its own contig index,
    // then hands both to mergeTempFile in genome order. The parts are used up, since their blocks
    // are swapped into the results.
    std::string out = dir.file("seam.g.vcf");
    GVCFWriter w("Seam", GenomeIndex::Param());
    w.open(out.c_str());
    VCFHeader header;
    header.readText("##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n");
    w.writeHeader(header);
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string path = dir.file("part" + std::to_string(i) + ".g.vcf");
        GVCFWriter::Result r;
        std::unique_ptr<IOHandle> h(openIOHandle(path.c_str(), "w"));
        // The contig index comes from the writer's own index object, so it is of the kind that
        // writer can merge.
        r.ci.reset(w.index->newContigIndex("chr1"));
        r.ci->init(0);
        for (const auto& [line, beg, end] : parts[i].records) {
            EXPECT_EQ(h->write(line.data(), line.size()), (ssize_t)line.size());
            // seek by 0 reports the offset just after the record, so it has to follow the write;
            // called earlier it would give the record's start instead.
            r.ci->add(beg, end, h->seek(0, SEEK_CUR));
        }
        r.ci->finish();
        // Closing comes before the merge, which opens the part by its path and needs the whole
        // content there.
        EXPECT_EQ(h->close(), 0);
        std::swap(r.headBlock, parts[i].head);
        std::swap(r.tailBlock, parts[i].tail);
        w.mergeTempFile(&r, path.c_str());
    }
    w.close();
    std::vector<std::string> summary;
    for (const std::string& line : splitLines(body(readFile(out)))) {
        auto f = splitTabs(line);
        long pos = std::stol(f[1]);
        std::string s = f[1] + "-";
        if (f[7].rfind("END=", 0) == 0) {
            auto cols = f[9];
            // The four colons split GT:DP:GQ:MIN_DP:PL, so DP lies between a and b and MIN_DP
            // between c and d.
            size_t a = cols.find(':'), b = cols.find(':', a + 1), c = cols.find(':', b + 1), d = cols.find(':', c + 1);
            s += f[7].substr(4) + ":" + cols.substr(a + 1, b - a - 1) + "/" + cols.substr(c + 1, d - c - 1);
        } else {
            s += std::to_string(pos + (long)f[3].size() - 1);
        }
        summary.push_back(s);
    }
    return summary;
}

TEST(GVCFWriterSeams, PartsThatRepeatOrOverlapThePendingBlock) {
    struct Case {
        const char* what;
        std::vector<HandPart> parts;
        std::vector<std::string> expected;
    };
    // Each case has two parts: the first only leaves a pending block, and the second starts with
    // an empty head block and a record that does not fit neatly behind it. Since depths equal
    // positions, the expected DP/MIN_DP pair tells which values went into the block.
    std::vector<Case> cases;
    // [0,100) is cut to [0,50): depths 0 to 49 have the upper median 25 and the minimum 0, and END
    // is 50.
    cases.push_back({"a record starting inside the pending block cuts it",
                     {{emptyBlockAt(0), blockOf(0, 100, 20), {}},
                      {emptyBlockAt(50), waiting(50, 51), {{variantAt(50, 1), 50, 51}}}},
                     {"1-50:25/0", "51-51"}});
    // The dropped record has depth 5. Had any of it been taken in, the minimum would be 5 instead
    // of 100.
    cases.push_back({"a record before the pending block that ends inside it is dropped",
                     {{emptyBlockAt(100), blockOf(100, 200, 20), {}},
                      {emptyBlockAt(90),
                       waiting(200, 201),
                       {{blockRecordAt(90, 150, 5, 20), 90, 150}, {variantAt(200, 1), 200, 201}}}},
                     {"101-200:150/100", "201-201"}});
    // The record ends at 210, ten positions past the block. With 110 depths the median is at index
    // 55, and it is still 155, so none of the ten added depths lies below that value.
    cases.push_back(
        {"a record reaching beyond the pending block without END extends it",
         {{emptyBlockAt(100), blockOf(100, 200, 20), {}},
          {emptyBlockAt(90), waiting(230, 231), {{variantAt(90, 120), 90, 210}, {variantAt(230, 1), 230, 231}}}},
         {"101-210:155/100", "231-231"}});
    // Here the 50 added positions carry the record's depth 7. Sorted, index 75 of 150 falls 25
    // places into the old depths 100 to 199, giving 125, and the minimum drops to 7.
    cases.push_back({"a block record reaching beyond the pending block extends it by its own values",
                     {{emptyBlockAt(100), blockOf(100, 200, 20), {}},
                      {emptyBlockAt(90),
                       waiting(250, 251),
                       {{blockRecordAt(90, 250, 7, 25), 90, 250}, {variantAt(250, 1), 250, 251}}}},
                     {"101-250:125/7", "251-251"}});
    // An empty pending block at 100 means that everything before 100 is already written, so the
    // record loses positions 90 to 99 and its POS becomes 101.
    cases.push_back({"a block record over an empty pending block is cut to start there",
                     {{emptyBlockAt(100), emptyBlockAt(100), {}},
                      {emptyBlockAt(90),
                       waiting(150, 151),
                       {{blockRecordAt(90, 150, 7, 25), 90, 150}, {variantAt(150, 1), 150, 151}}}},
                     {"101-150:7/7", "151-151"}});
    // A variant is not trimmed as a block would be: the deletion covers [80,100), yet the record
    // over [90,110) comes out whole as 91-110.
    cases.push_back(
        {"a variant inside a deletion's tail is kept",
         {{emptyBlockAt(80), waiting(80, 100), {}},
          {emptyBlockAt(90), waiting(120, 121), {{variantAt(90, 20), 90, 110}, {variantAt(120, 1), 120, 121}}}},
         {"91-110", "121-121"}});
    // The opposite of the cut above: the record starts at 120, but its start moves back to 100 so
    // that no hole stays between the two parts.
    cases.push_back({"a block record after an empty pending block is extended back to it",
                     {{emptyBlockAt(100), emptyBlockAt(100), {}},
                      {emptyBlockAt(100),
                       waiting(150, 151),
                       {{blockRecordAt(120, 150, 7, 25), 120, 150}, {variantAt(150, 1), 150, 151}}}},
                     {"101-150:7/7", "151-151"}});
    // A new directory per case keeps the part files and output of one case away from the next.
    for (Case& c : cases) {
        TempDir dir;
        EXPECT_EQ(appendParts(dir, c.parts), c.expected) << c.what;
    }
}

// Builds a fixture once per seed and shares it between tests. Returning a reference is sound
// because elements of a std::map stay in place when others are inserted; a container that moves
// its elements would break callers.
const GvcfFixture& seamFixture(uint32_t seed) {
    static std::map<uint32_t, GvcfFixture> cache;
    auto it = cache.find(seed);
    if (it == cache.end())
        it = cache
                 .emplace(seed, makeGvcfFixture(seed, {{"chr1", 230000}, {"chr2", 90001}, {"chrM", 777}}, 1,
                                                {{"chr1", {{100000, 160000}, {200000, 230000}}}}))
                 .first;
    return it->second;
}

// One shard per contig serves as the reference, and each other configuration must reproduce it
// byte for byte, header included.
TEST(GVCFWriterSeams, OutputDoesNotDependOnShardSizeOrThreads) {
    for (uint32_t seed : {3u, 17u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const GvcfFixture& f = seamFixture(seed);
        TempDir dir;
        // A shard size of 2^30 is far above the longest contig, 230000, so no seam falls inside a
        // contig.
        std::string single = runTraversal(f, dir, "single.g.vcf.gz", 1, 1u << 30, wholeGenome(f), false);
        std::string expected = decompressed(single);
        // Guards against an empty or tiny output, for which the comparisons below would pass
        // without testing anything.
        ASSERT_GT(body(expected).size(), 10000u);
        expectTiling(f, single);
        // Block lines belong to partial outputs only; a finished file must not contain one.
        EXPECT_EQ(expected.find("#FGQB"), std::string::npos);

        struct Config {
            int threads;
            uint32_t shardSize;
        };
        // 7919 and 2503 divide none of the contig lengths, and chrM with 777 bases is shorter than
        // any shard size used here.
        std::vector<Config> configs = {{4, 50000}, {3, 7919}, {8, 1000}};
        if (seed != 3) configs = {{8, 50000}, {2, 2503}};
        for (Config c : configs) {
            SCOPED_TRACE("shards of " + std::to_string(c.shardSize) + " on " + std::to_string(c.threads));
            std::string name = "out" + std::to_string(c.shardSize) + ".g.vcf.gz";
            std::string path = runTraversal(f, dir, name, c.threads, c.shardSize, wholeGenome(f), false);
            std::string text = decompressed(path);
            EXPECT_EQ(text, expected);
            // A mismatch prints two long texts, so the remaining configurations are skipped after
            // the first one.
            if (text != expected) break;
        }
        // tabix and bcftools read the index and the records back.
        CommandResult listed = run({"tabix", "-l", single});
        EXPECT_EQ(listed.out, "chr1\nchr2\nchrM\n") << listed.err;
        CommandResult viewed = run({"bcftools", "view", "-H", single});
        EXPECT_EQ(viewed.status, 0) << viewed.err;
        // The records bcftools reads are those of the text, which it reads
        // as plain VCF for the comparison (it prints numbers in its own
        // shortest form).
        writeFile(dir.file("expected.vcf"), expected);
        EXPECT_EQ(viewed.out, runOk({"bcftools", "view", "-H", dir.file("expected.vcf")}));
        // Asking for the full length of chr2 makes tabix go through the index, and it must return
        // exactly the chr2 lines of the text, in order.
        std::string region = runOk({"tabix", single, "chr2:1-90001"});
        std::string chr2;
        for (const std::string& line : splitLines(body(expected)))
            if (line.rfind("chr2\t", 0) == 0) chr2 += line + "\n";
        EXPECT_EQ(region, chr2);
    }
}

TEST(GVCFWriterSeams, ShardsThatRewriteADeletionTailStillTile) {
    // Engines that do not know of a deletion begun in the previous shard
    // write reference blocks over its tail; the writer drops or trims them.
    const GvcfFixture& f = seamFixture(29);
    TempDir dir;
    // The last argument turns off awareness of earlier variants, in the reference run as well as
    // in the sharded ones.
    std::string single = runTraversal(f, dir, "single.g.vcf.gz", 1, 1u << 30, wholeGenome(f), false, false);
    std::vector<Span> expected = spans(single);
    for (uint32_t shardSize : {5000u, 1511u}) {
        SCOPED_TRACE(shardSize);
        std::string path = runTraversal(f, dir, "naive" + std::to_string(shardSize) + ".g.vcf.gz", 4, shardSize,
                                        wholeGenome(f), false, false);
        // Tiling is checked first, on its own. The loop below then compares only contig, start and
        // end of each record, so depths and qualities are not part of this test.
        expectTiling(f, path);
        std::vector<Span> got = spans(path);
        // Must stop the test on a difference, because the loop indexes both lists with the same i.
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_TRUE(got[i].contig == expected[i].contig && got[i].first == expected[i].first &&
                        got[i].last == expected[i].last)
                << "record " << i << " at " << got[i].contig << ":" << got[i].first;
    }
}

// rfind with position 0 can match only at the start of the line, so it works as a prefix test; the
// bool adds 0 or 1.
size_t countLines(const std::string& text, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& line : splitLines(text)) n += line.rfind(prefix, 0) == 0;
    return n;
}

TEST(GVCFWriterPartials, JoinedPartialOutputsEqualOneRun) {
    const GvcfFixture& f = seamFixture(5);
    // A partial that starts with a block ending where the stretch of GQ 99
    // at 100000 begins: its contig gets a leading block line, no record and
    // a trailing block line.
    const GContig& c1 = f.contigs[0];
    // Counts the band limits that are not above gq, so a GQ equal to a limit belongs to the band
    // that starts there. The limits must be sorted, and testBands() must give the same container
    // at each call.
    auto bandOf = [](int gq) {
        return std::upper_bound(testBands().begin(), testBands().end(), gq) - testBands().begin();
    };
    // If position 99999 were in the band of GQ 99, its block would run on past 100000 and the
    // wanted border would not exist.
    ASSERT_NE(bandOf(c1.gq[99999]), bandOf(99));
    // Walks back over positions of the same band, to 99000 at the lowest. The loop after it moves
    // the start behind any variant that begins before 100000, since a block cannot run across one.
    uint32_t leadStart = 99999;
    while (leadStart > 99000 && bandOf(c1.gq[leadStart - 1]) == bandOf(c1.gq[99999])) --leadStart;
    for (const GVariant& v : c1.variants)
        if (v.start < 100000) leadStart = std::max(leadStart, v.end);
    // A variant reaching 100000 or beyond would leave no block in front of the border, and the
    // partial built on leadStart would lose its purpose.
    ASSERT_LT(leadStart, 100000u);
    // Partial regions of a sharded traversal: cuts inside blocks, at contig
    // ends, one partial over two contigs, and partials wholly inside a
    // stretch of one band (their whole region is one reference block).
    const std::vector<std::vector<ShardRegion>> partials = {
        {{"chr1", 0, 61234}},
        {{"chr1", 61234, leadStart}},
        {{"chr1", leadStart, 110000}},                   // a completed block, then one block
        {{"chr1", 110000, 120000}},                      // one block, no record
        {{"chr1", 120000, 215000}},                      // ends inside a stretch that runs to the contig end
        {{"chr1", 215000, 230000}, {"chr2", 0, 45000}},  // one block, then a contig change
        {{"chr2", 45000, 90001}, {"chrM", 0, 777}},
    };
    for (const char* suffix : {".g.vcf.gz", ".g.vcf"}) {
        SCOPED_TRACE(suffix);
        TempDir dir;
        // Thread count and shard size differ from those of the partial runs, so equality also
        // shows that neither leaks into the output.
        std::string single = runTraversal(f, dir, std::string("single") + suffix, 2, 20000, wholeGenome(f), false);
        std::vector<std::string> paths;
        for (size_t i = 0; i < partials.size(); ++i)
            paths.push_back(runTraversal(f, dir, "part" + std::to_string(i) + suffix, 3, 9000, partials[i], true));

        std::string third = decompressed(paths[6]);
        // A partial output over two contigs: a leading block line before each
        // contig's records and one trailing line.
        EXPECT_EQ(countLines(third, "#FGQB\t"), 3u) << third.substr(third.find("#FGQB"));
        // This partial holds two blocks, [leadStart, 100000) and [100000, 110000). The first may
        // still join the partial before it and the second the one after it, so both stay block
        // lines and no record is written.
        EXPECT_EQ(countLines(decompressed(paths[2]), "#FGQB\t"), 2u);
        EXPECT_EQ(body(decompressed(paths[2])), "");
        // [110000, 120000) is a single block that is open at both ends, so one line stands for
        // leading and trailing block together.
        EXPECT_EQ(countLines(decompressed(paths[3]), "#FGQB\t"), 1u);
        EXPECT_EQ(body(decompressed(paths[3])), "");

        std::string joined = dir.file(std::string("joined") + suffix);
        // No header is written here. As the joined text must equal the single run from its first
        // line, merge has to bring the header from the partial files.
        GVCFWriter w("Join", GenomeIndex::Param());
        w.open(joined.c_str());
        // The partials must be given in genome order: each leading block is joined with the block
        // pending from the file before.
        for (const auto& p : paths) w.merge(p.c_str());
        w.close();
        std::string expected = decompressed(single);
        std::string got = decompressed(joined);
        EXPECT_EQ(got, expected);
        // Finds the first differing line, which is easier to read than two whole files. If one
        // text is merely a prefix of the other, the loop finds nothing and only the check above
        // reports it.
        if (got != expected) {
            auto a = splitLines(got), b = splitLines(expected);
            for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
                if (a[i] != b[i]) {
                    ADD_FAILURE() << "first difference at line " << i << ":\n" << a[i] << "\n" << b[i];
                    break;
                }
        }
        expectTiling(f, joined);
        if (std::string(suffix) == ".g.vcf.gz") {
            // The joined index (relocated from the partial files' indexes)
            // answers like the one built in a single run.
            std::mt19937 rng(7);
            // Both commands get the same 60 regions, and the fixed seed of the generator makes
            // them the same in every run.
            std::vector<std::string> ours = {"tabix", joined}, theirs = {"tabix", single};
            for (int i = 0; i < 60; ++i) {
                const GContig& c = f.contigs[rng() % f.contigs.size()];
                // The start lies in 1 to c.length and the end is at most 29999 further, cut at the
                // contig length, so no region is reversed or out of range.
                uint32_t b = 1 + rng() % c.length, e = std::min<uint32_t>(c.length, b + rng() % 30000);
                std::string region = c.name + ":" + std::to_string(b) + "-" + std::to_string(e);
                ours.push_back(region);
                theirs.push_back(region);
            }
            CommandResult a = run(ours), b = run(theirs);
            EXPECT_EQ(a.status, 0) << a.err;
            // Two empty answers would also be equal, so a minimum amount of output is required.
            EXPECT_GT(a.out.size(), 1000u);
            // Comparing inside EXPECT_TRUE keeps a failure to one short message instead of
            // printing both answers.
            EXPECT_TRUE(a.out == b.out) << "tabix answers differ";
        }
    }
}

TEST(GVCFWriterPartials, MalformedBlockLinesAreReported) {
    TempDir dir;
    const GvcfFixture& f = seamFixture(5);
    std::string part = runTraversal(f, dir, "part.g.vcf", 1, 50000, {{"chrM", 0, 777}}, true);
    std::string text = readFile(part);
    size_t at = text.find("#FGQB\t");
    ASSERT_NE(at, std::string::npos);
    // Replaces the six bytes of the tag and the two after it with eight others, so the rest of the
    // file keeps its place. The length field now starts with x and is no number.
    text.replace(at, 8, "#FGQB\tx\t");
    writeFile(part, text);
    std::string joined = dir.file("joined.g.vcf");
    GVCFWriter w("Join", GenomeIndex::Param());
    w.open(joined.c_str());
    // The exact message is compared, which EXPECT_THROW cannot do: it must carry the name given to
    // the writer, the path of the partial file and a final newline.
    try {
        w.merge(part.c_str());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Join: Invalid FGQB line format in file " + part + "\n");
    }
    // close is called on a writer whose merge has failed; an exception from it would fail the
    // test.
    w.close();
}

}  // namespace

}  // namespace GVCFWriter_test
