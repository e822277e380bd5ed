// VcfSorter, mergeVcfFiles and sortVcfFiles against bcftools: shuffled
// records come out in (contig order, position, line bytes) order, equal to
// `bcftools sort` up to the order of lines at one position (which must be
// byte order in ours); merged sorted files hold the records of `bcftools
// concat -a`; the output's index answers tabix queries like an index tabix
// builds itself, symbolic deletions spanning their END included.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/coop/thread_coop.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfSorter.h"
#include "support/TestSupport.h"

namespace VcfSorter_test {

using namespace olvex::test;

namespace {

struct ContigList {
    std::vector<std::string> names;
    std::vector<Contig> list;
    explicit ContigList(int n, int length = 1000000) {
        for (int i = 0; i < n; ++i) names.push_back("chr" + std::to_string(i + 1));
        for (const auto& s : names) {
            Contig c;
            c.name = s.c_str();
            c.length = length;
            list.push_back(c);
        }
    }
    int index(const std::string& name) const {
        return int(std::find(names.begin(), names.end(), name) - names.begin());
    }
};

std::string headerText(const ContigList& contigs) {
    std::string h = "##fileformat=VCFv4.2\n";
    h += "##ALT=<ID=DEL,Description=\"Deletion\">\n";
    h += "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n";
    h += "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n";
    h += "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type\">\n";
    for (const auto& n : contigs.names) h += "##contig=<ID=" + n + ",length=1000000>\n";
    h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    return h;
}

// Random records, shuffled: positions drawn from a small range so that many
// share a position (with different alleles or IDs), and some symbolic
// deletions whose span is only in END.
std::vector<std::string> randomRecords(const ContigList& contigs, int n, uint32_t seed, int maxPos = 20000) {
    std::mt19937 rng(seed);
    static const char* kRefs[] = {"A", "C", "G", "T", "AC", "GTT", "CAGT"};
    static const char* kAlts[] = {"G", "T", "A", "C", "ACC", "G"};
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i) {
        // Contigs unevenly filled: low numbers get more.
        int c = std::min<int>(int(contigs.names.size()) - 1, int(std::abs(std::normal_distribution<>(0, 8)(rng))));
        int pos = 1 + int(rng() % uint32_t(maxPos));
        std::string line = contigs.names[c] + "\t" + std::to_string(pos) + "\t";
        if (rng() % 40 == 0) {
            int len = 50 + int(rng() % 3000);
            line += "sv" + std::to_string(i) + "\tN\t<DEL>\t30\tPASS\tSVTYPE=DEL;END=" + std::to_string(pos + len);
        } else {
            line += (rng() % 3 ? std::string(".") : "rs" + std::to_string(rng() % 50)) + "\t" + kRefs[rng() % 7] +
                    "\t" + kAlts[rng() % 6] + "\t" + std::to_string(rng() % 100) +
                    "\tPASS\tDP=" + std::to_string(rng() % 60);
        }
        lines.push_back(line + "\n");
    }
    std::shuffle(lines.begin(), lines.end(), rng);
    return lines;
}

struct Rec {
    int contig;
    long pos;
    std::string line;
};

std::vector<Rec> parseRecords(const ContigList& contigs, const std::string& text) {
    std::vector<Rec> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t t1 = line.find('\t');
        out.push_back({contigs.index(line.substr(0, t1)), std::stol(line.substr(t1 + 1)), line + "\n"});
    }
    return out;
}

bool recLess(const Rec& a, const Rec& b) {
    if (a.contig != b.contig) return a.contig < b.contig;
    if (a.pos != b.pos) return a.pos < b.pos;
    return a.line < b.line;  // std::string compares bytes as unsigned char
}

// The records of a VCF file as `bcftools view` prints them (also proves the
// file and its header readable there).
std::string viewRecords(const std::string& path) {
    CommandResult r = run({"bcftools", "view", "-H", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Our records must be in full record order and, position by position, hold
// the same lines as the oracle's.
void expectSameAsOracle(const ContigList& contigs, const std::string& ours, const std::string& oracle) {
    std::vector<Rec> a = parseRecords(contigs, ours);
    std::vector<Rec> b = parseRecords(contigs, oracle);
    ASSERT_FALSE(b.empty());
    for (size_t i = 1; i < a.size(); ++i)
        ASSERT_FALSE(recLess(a[i], a[i - 1])) << "out of order at record " << i << ": " << a[i].line;
    for (size_t i = 1; i < b.size(); ++i)
        ASSERT_TRUE(b[i - 1].contig < b[i].contig || (b[i - 1].contig == b[i].contig && b[i - 1].pos <= b[i].pos));
    std::stable_sort(b.begin(), b.end(), recLess);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i].line, b[i].line) << "record " << i;
}

std::string sortedText(std::string text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
}

// Region queries on our output compared with the same queries on a copy of
// the oracle's records indexed by tabix itself (lines as sets).
void expectTabixAnswersAgree(const TempDir& dir, const ContigList& contigs, const std::string& ours,
                             const std::string& oracleVcf) {
    std::string ref = dir.file("oracle.vcf.gz");
    CommandResult z = run({"bgzip", "-c", oracleVcf});
    ASSERT_EQ(z.status, 0) << z.err;
    writeFile(ref, z.out);
    CommandResult ix = run({"tabix", "-p", "vcf", ref});
    ASSERT_EQ(ix.status, 0) << ix.err;
    std::mt19937 rng(7);
    int nonEmpty = 0;
    for (int q = 0; q < 30; ++q) {
        int c = int(rng() % 6);
        int beg = 1 + int(rng() % 20000);
        int len = q % 3 == 0 ? 1 : int(rng() % 2000);
        std::string region = contigs.names[c] + ":" + std::to_string(beg) + "-" + std::to_string(beg + len);
        CommandResult a = run({"tabix", ours, region});
        CommandResult b = run({"tabix", ref, region});
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(sortedText(a.out), sortedText(b.out)) << region;
        nonEmpty += !b.out.empty();
    }
    EXPECT_GT(nonEmpty, 10);
}

class Pool {
public:
    explicit Pool(int n) {
        for (int i = 0; i < n; ++i) coop.startWorker([] {});
    }
    ~Pool() { coop.stopWorkers(); }
    thread_coop coop;
};

std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Feeds lines to the sorter through a few streams, as owners hand over
// shard parts.
void addLines(VcfSorter& sorter, const TempDir& dir, const std::vector<std::string>& lines, int streams) {
    for (int s = 0; s < streams; ++s) {
        std::string text;
        for (size_t i = size_t(s); i < lines.size(); i += size_t(streams)) text += lines[i];
        std::string part = dir.file("part" + std::to_string(s) + ".txt");
        writeFile(part, text);
        FILE* fp = fopen(part.c_str(), "r");
        ASSERT_NE(fp, nullptr);
        sorter.add(fp);
        fclose(fp);
        unlink(part.c_str());
    }
}

struct SortCase {
    const char* label;
    const char* output;
    int threads;        // 0: no pool
    int linesPerChunk;  // small values force several chunks per bucket
    int buckets;
};

void PrintTo(const SortCase& c, std::ostream* os) { *os << c.label; }

class VcfSorterOracle : public ::testing::TestWithParam<SortCase> {};

TEST_P(VcfSorterOracle, ShuffledLinesComeOutAsBcftoolsSortsThem) {
    const SortCase& c = GetParam();
    TempDir dir;
    ContigList contigs(30);
    std::vector<std::string> lines = randomRecords(contigs, 6000, 11);
    std::string header = headerText(contigs);

    std::string input = dir.file("input.vcf");
    std::string all;
    for (auto& l : lines) all += l;
    writeFile(input, header + all);
    CommandResult bs = run({"bcftools", "sort", "-T", dir.file("bcf"), "-o", dir.file("oracle.vcf"), input});
    ASSERT_EQ(bs.status, 0) << bs.err;

    std::unique_ptr<Pool> pool;
    if (c.threads) pool = std::make_unique<Pool>(c.threads);
    std::string out = dir.file(c.output);
    {
        VcfSorter sorter("Sorttest", &contigs.list, out, c.linesPerChunk, c.buckets);
        sorter.pool = pool ? &pool->coop : nullptr;
        VCFHeader h;
        h.readText(header);
        sorter.setHeader(h);
        addLines(sorter, dir, lines, 3);
        sorter.close();
    }
    std::string ours = viewRecords(out);
    expectSameAsOracle(contigs, ours, readFile(dir.file("oracle.vcf")));
    // Only the output, its index, the input and the oracle's files remain.
    for (const std::string& f : listDir(dir.path()))
        EXPECT_TRUE(f.rfind("input", 0) == 0 || f.rfind("oracle", 0) == 0 || f == c.output ||
                    f == std::string(c.output) + ".tbi" || f == std::string(c.output) + ".idx")
            << f;
    std::string gz = std::string(c.output);
    if (gz.size() > 3 && gz.compare(gz.size() - 3, 3, ".gz") == 0) {
        struct stat st;
        ASSERT_EQ(stat((out + ".tbi").c_str(), &st), 0);
        expectTabixAnswersAgree(dir, contigs, out, dir.file("oracle.vcf"));
    } else {
        struct stat st;
        EXPECT_EQ(stat((out + ".idx").c_str(), &st), 0);
        // A plain output is plain text holding the header we set.
        EXPECT_EQ(readFile(out).compare(0, 21, "##fileformat=VCFv4.2\n"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VcfSorterOracle,
                         ::testing::Values(SortCase{"gzNoPool", "sorted.vcf.gz", 0, 1000000, 256},
                                           SortCase{"gzPoolManyChunks", "sorted.vcf.gz", 4, 97, 256},
                                           SortCase{"plainPoolFewBuckets", "sorted.vcf", 3, 250, 4},
                                           SortCase{"plainNoPoolManyChunks", "sorted.vcf", 0, 64, 256}),
                         [](const ::testing::TestParamInfo<SortCase>& i) { return std::string(i.param.label); });

TEST(VcfSorter, SameOutputWithAndWithoutPool) {
    // Two contigs give two buckets of many BGZF blocks each, compressed on
    // the pool: output and index must still be those of the serial run.
    struct Case {
        const char* suffix;
        int contigs;
        int lines;
        const char* index;  // null: the index names its file, so differs anyway
    };
    const Case cases[] = {{".vcf", 40, 4000, nullptr}, {".vcf.gz", 2, 30000, ".tbi"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suffix);
        TempDir dir;
        ContigList contigs(c.contigs);
        std::vector<std::string> lines = randomRecords(contigs, c.lines, 5);
        std::string outputs[2], indexes[2];
        for (int k = 0; k < 2; ++k) {
            std::unique_ptr<Pool> pool;
            if (k) pool = std::make_unique<Pool>(4);
            std::string out = dir.file("out" + std::to_string(k) + c.suffix);
            VcfSorter sorter("Sorttest", &contigs.list, out, 300, 256);
            sorter.pool = pool ? &pool->coop : nullptr;
            addLines(sorter, dir, lines, 2);
            sorter.close();
            outputs[k] = readFile(out);
            if (c.index) indexes[k] = readFile(out + c.index);
        }
        EXPECT_TRUE(outputs[0] == outputs[1]);
        EXPECT_TRUE(indexes[0] == indexes[1]);
        EXPECT_GT(outputs[0].size(), 100000u);
    }
}

TEST(VcfSorter, EmptySorterWritesDefaultHeaderAndEmptyIndex) {
    TempDir dir;
    ContigList contigs(3, 5000);
    std::string out = dir.file("empty.vcf.gz");
    {
        VcfSorter sorter("Sorttest", &contigs.list, out, 10, 256);
        sorter.close();
    }
    CommandResult h = run({"bcftools", "view", "-h", out});
    ASSERT_EQ(h.status, 0) << h.err;
    for (const auto& n : contigs.names)
        EXPECT_NE(h.out.find("##contig=<ID=" + n + ",length=5000,assembly=unknown>\n"), std::string::npos) << h.out;
    EXPECT_EQ(viewRecords(out), "");
    CommandResult q = run({"tabix", out, "chr1"});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.out, "");
}

// The output is VCF whatever its name: a ".txt.gz" output answers region
// queries through its .tbi like a ".vcf.gz" one.
TEST(VcfSorter, IndexOfAnyOutputNameHasTheVcfColumns) {
    TempDir dir;
    ContigList contigs(2, 5000);
    for (const char* name : {"s.vcf.gz", "s.txt.gz", "s.gz"}) {
        SCOPED_TRACE(name);
        std::string out = dir.file(name);
        {
            VcfSorter sorter("Sorttest", &contigs.list, out, 10, 256);
            addLines(sorter, dir, {"chr2\t30\t*\t*\t*\t*\t*\tb\n", "chr1\t20\t*\t*\t*\t*\t*\ta\n"}, 1);
            sorter.close();
        }
        CommandResult q = run({"tabix", out, "chr2:1-100", "chr1:20-20"});
        EXPECT_EQ(q.status, 0) << q.err;
        EXPECT_EQ(q.out, "chr2\t30\t*\t*\t*\t*\t*\tb\nchr1\t20\t*\t*\t*\t*\t*\ta\n");
    }
}

// A discarded sorter writes no output, neither then nor when destroyed, and
// leaves none of its chunks.
TEST(VcfSorter, DiscardWritesNothing) {
    TempDir dir, tmp;
    ContigList contigs(2, 5000);
    const std::string out = dir.file("d.vcf.gz");
    {
        VcfSorter sorter("Sorttest", &contigs.list, out, 1, 256);
        sorter.tmpDir = tmp.path();
        addLines(sorter, dir, {"chr1\t20\t.\tA\tC\t1\tPASS\t.\n", "chr2\t30\t.\tA\tC\t1\tPASS\t.\n"}, 1);
        EXPECT_FALSE(listDir(tmp.path()).empty());
        sorter.discard();
        EXPECT_TRUE(listDir(tmp.path()).empty());
        sorter.finish();
    }
    EXPECT_TRUE(listDir(dir.path()).empty());
    EXPECT_TRUE(listDir(tmp.path()).empty());
}

TEST(VcfSorter, DropsCommentsLinesWithoutTabAndUnknownContigs) {
    TempDir dir;
    ContigList contigs(2);
    std::string in = dir.file("in.txt");
    // The last line has no newline: it must still end with one.
    writeFile(in,
              "#comment\tchr1\n"
              "chr2\t5\t.\tA\tC\t1\tPASS\tDP=1\n"
              "no tab here\n"
              "chrUn\t3\t.\tA\tC\t1\tPASS\tDP=1\n"
              "chr1\t9\t.\tA\tC\t1\tPASS\tDP=1\n"
              "chr1\t2\t.\tA\tC\t1\tPASS\tDP=1");
    std::string in2 = dir.file("in2.txt");
    writeFile(in2, "chr1\t7\t.\tG\tT\t1\tPASS\tDP=1\n");
    std::string out = dir.file("out.vcf");
    VcfSorter sorter("Sorttest", &contigs.list, out, 100, 256);
    sorter.add(in.c_str());
    sorter.add(in2.c_str());
    sorter.close();
    std::string text = readFile(out);
    std::string body = text.substr(text.find("#CHROM"));
    body = body.substr(body.find('\n') + 1);
    EXPECT_EQ(body,
              "chr1\t2\t.\tA\tC\t1\tPASS\tDP=1\n"
              "chr1\t7\t.\tG\tT\t1\tPASS\tDP=1\n"
              "chr1\t9\t.\tA\tC\t1\tPASS\tDP=1\n"
              "chr2\t5\t.\tA\tC\t1\tPASS\tDP=1\n");
}

TEST(VcfSorter, BucketAssignmentTable) {
    struct Case {
        int contigs;
        std::vector<int> counts;  // contigs per bucket for the first buckets, then the rest
        int restCount;
    };
    const Case cases[] = {
        {25, std::vector<int>(25, 1), 0},
        {600, std::vector<int>(88, 3), 2},
        {257, {2}, 1},
        {1, {1}, 0},
    };
    for (const Case& c : cases) {
        ContigList contigs(c.contigs);
        TempDir dir;
        VcfSorter sorter("Sorttest", &contigs.list, dir.file("o.vcf"), 10, 256);
        ASSERT_EQ(sorter.buckets.size(), 256u);
        std::vector<int> per(256, 0);
        int last = 0;
        for (int i = 0; i < c.contigs; ++i) {
            int b = sorter.bucketOf[size_t(i)];
            EXPECT_GE(b, last) << "contigs " << c.contigs;
            last = b;
            per[size_t(b)]++;
        }
        for (size_t b = 0; b < 256; ++b) {
            int want = b < c.counts.size() ? c.counts[b] : c.restCount;
            EXPECT_EQ(per[b], want) << c.contigs << " contigs, bucket " << b;
        }
    }
}

std::string oneRecord(const std::string& contig, int pos) {
    return contig + "\t" + std::to_string(pos) + "\t.\tA\tC\t1\tPASS\tDP=1\n";
}

TEST(VcfSorter, ChunksAreNewExclusiveFilesAndTakenNamesAreAvoided) {
    TempDir dir;
    ContigList contigs(1);
    std::string out = dir.file("o.vcf.gz");
    // A leftover of an earlier run under the first chunk's name, and a
    // symbolic link planted under the second's: neither may be written.
    std::string leftover = out + "_tmp_0_0";
    writeFile(leftover, "old data\n");
    std::string victim = dir.file("victim");
    writeFile(victim, "keep\n");
    ASSERT_EQ(symlink(victim.c_str(), (out + "_tmp_0_1").c_str()), 0);

    VcfSorter sorter("Sorttest", &contigs.list, out, 2, 256);
    std::string in = dir.file("in.txt");
    writeFile(in, oneRecord("chr1", 5) + oneRecord("chr1", 3) + oneRecord("chr1", 9) + oneRecord("chr1", 1) +
                      oneRecord("chr1", 4));
    sorter.add(in.c_str());
    const auto& chunks = sorter.buckets[0];
    ASSERT_EQ(chunks.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        std::string base = out + "_tmp_0_" + std::to_string(k);
        if (k < 2) {
            EXPECT_NE(chunks[size_t(k)].path, base);
            EXPECT_EQ(chunks[size_t(k)].path.rfind(base + "_", 0), 0u) << chunks[size_t(k)].path;
        } else {
            EXPECT_EQ(chunks[size_t(k)].path, base);
        }
        struct stat st;
        ASSERT_EQ(lstat(chunks[size_t(k)].path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(chunks[0].count, 2);
    EXPECT_EQ(chunks[2].count, 1);
    sorter.close();
    EXPECT_EQ(readFile(leftover), "old data\n");
    EXPECT_EQ(readFile(victim), "keep\n");
    CommandResult r = run({"bcftools", "view", "-H", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, oneRecord("chr1", 1) + oneRecord("chr1", 3) + oneRecord("chr1", 4) + oneRecord("chr1", 5) +
                         oneRecord("chr1", 9));
    unlink(leftover.c_str());
    unlink((out + "_tmp_0_1").c_str());
    // Nothing else of the sorter is left.
    std::vector<std::string> left = listDir(dir.path());
    EXPECT_EQ(left, (std::vector<std::string>{"in.txt", "o.vcf.gz", "o.vcf.gz.tbi", "victim"}));
}

TEST(VcfSorter, TempDirHoldsPrivateChunks) {
    TempDir dir;
    TempDir tmp;
    ContigList contigs(2);
    std::string out = dir.file("o.vcf");
    VcfSorter sorter("Sorttest", &contigs.list, out, 1, 256);
    sorter.tmpDir = tmp.path();
    std::string in = dir.file("in.txt");
    writeFile(in, oneRecord("chr2", 5) + oneRecord("chr1", 3));
    sorter.add(in.c_str());
    for (int b = 0; b < 2; ++b) {
        ASSERT_EQ(sorter.buckets[size_t(b)].size(), 1u);
        const std::string& p = sorter.buckets[size_t(b)][0].path;
        EXPECT_EQ(p.rfind(tmp.path() + "/o.vcf_tmp_" + std::to_string(b) + "_0_", 0), 0u) << p;
    }
    sorter.close();
    EXPECT_TRUE(listDir(tmp.path()).empty());
    EXPECT_NE(readFile(out).find(oneRecord("chr1", 3) + oneRecord("chr2", 5)), std::string::npos);
}

TEST(VcfSorter, FailingBucketIsRethrownAfterEveryBucketEnds) {
    for (int threads : {0, 4}) {
        TempDir dir;
        ContigList contigs(12);
        std::unique_ptr<Pool> pool;
        if (threads) pool = std::make_unique<Pool>(threads);
        std::string out = dir.file("o.vcf.gz");
        VcfSorter sorter("Sorttest", &contigs.list, out, 1000, 256);
        sorter.pool = pool ? &pool->coop : nullptr;
        std::string text;
        for (int c = 0; c < 12; ++c)
            for (int p = 1; p <= 50; ++p) text += oneRecord(contigs.names[size_t(c)], p * 7 % 50 + 1);
        // Bucket 3 gets a line too long for VCF_MAX_LEN.
        text += "chr4\t10\t.\t" + std::string(size_t(vcfMaxLen()), 'A') + "\tC\t1\tPASS\tDP=1\n";
        std::string in = dir.file("in.txt");
        writeFile(in, text);
        sorter.add(in.c_str());
        unlink(in.c_str());
        try {
            sorter.finish();
            FAIL() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("Sorttest: "), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("is corrupted"), std::string::npos) << e.what();
        }
        // Every bucket has ended: no chunk or part file is left behind.
        for (const std::string& f : listDir(dir.path())) EXPECT_EQ(f.find("_tmp_"), std::string::npos) << f;
    }
}

TEST(VcfSorter, ParseByteSizeTable) {
    struct Case {
        const char* text;
        int want;
    };
    const Case cases[] = {
        {nullptr, 1 << 20}, {"2M", 2 << 20}, {"2m", 2 << 20},  {"4096", 4096},  {"16k", 16 << 10},
        {"16K", 16 << 10},  {"1G", 1 << 30}, {"0", 1 << 20},   {"-5", 1 << 20}, {"abc", 1 << 20},
        {"10X", 1 << 20},   {"", 1 << 20},   {"3MB", 1 << 20}, {"2G", 1 << 20}, {"4294967296", 1 << 20},
    };
    for (const Case& c : cases) EXPECT_EQ(parseByteSize(c.text), c.want) << (c.text ? c.text : "(null)");
}

// Sorted, bgzipped and indexed pieces of one record set.
std::vector<std::string> sortedPieces(const TempDir& dir, const ContigList& contigs, const std::string& header,
                                      const std::vector<std::string>& lines, int pieces) {
    std::vector<Rec> recs = parseRecords(contigs, [&] {
        std::string t;
        for (auto& l : lines) t += l;
        return t;
    }());
    // In full record order, as the sorter writes its outputs: the merge then
    // keeps lines at one position in byte order.
    std::sort(recs.begin(), recs.end(), recLess);
    std::vector<std::string> texts(size_t(pieces), header);
    std::mt19937 rng(3);
    for (const Rec& r : recs) texts[rng() % uint32_t(pieces)] += r.line;
    std::vector<std::string> paths;
    for (int k = 0; k < pieces; ++k) {
        std::string plain = dir.file("piece" + std::to_string(k) + ".vcf");
        writeFile(plain, texts[size_t(k)]);
        CommandResult z = run({"bgzip", "-c", plain});
        EXPECT_EQ(z.status, 0) << z.err;
        std::string gz = plain + ".gz";
        writeFile(gz, z.out);
        CommandResult ix = run({"tabix", "-p", "vcf", gz});
        EXPECT_EQ(ix.status, 0) << ix.err;
        paths.push_back(gz);
    }
    return paths;
}

TEST(MergeVcfFiles, HoldsTheRecordsOfBcftoolsConcat) {
    TempDir dir;
    ContigList contigs(8);
    std::string header = headerText(contigs);
    std::vector<std::string> lines = randomRecords(contigs, 3000, 21, 8000);
    std::vector<std::string> inputs = sortedPieces(dir, contigs, header, lines, 3);
    // One plain input as well: both kinds are read.
    CommandResult plain = run({"bgzip", "-dc", inputs[2]});
    ASSERT_EQ(plain.status, 0);
    std::string plainPath = dir.file("plain.vcf");
    writeFile(plainPath, plain.out);

    std::vector<std::string> argv = {"bcftools", "concat", "-a", "-o", dir.file("oracle.vcf")};
    argv.insert(argv.end(), inputs.begin(), inputs.end());
    CommandResult cat = run(argv);
    ASSERT_EQ(cat.status, 0) << cat.err;

    std::string out = dir.file("merged.vcf.gz");
    VcfSorter::mergeVcfFiles("Mergetest", &contigs.list, {inputs[0], inputs[1], plainPath}, out, nullptr);
    CommandResult h = run({"bcftools", "view", "-h", out});
    ASSERT_EQ(h.status, 0) << h.err;
    EXPECT_NE(h.out.find("##INFO=<ID=SVTYPE"), std::string::npos);
    expectSameAsOracle(contigs, viewRecords(out), readFile(dir.file("oracle.vcf")));
    expectTabixAnswersAgree(dir, contigs, out, dir.file("oracle.vcf"));
}

TEST(MergeVcfFiles, IndexesSymbolicDeletionsOverTheirEnd) {
    TempDir dir;
    ContigList contigs(1);
    // Enough poorly compressible records after the deletion that the index
    // keeps fine bins: a query far inside the deletion then reaches it only
    // when the deletion was binned over its END.
    std::string body = "chr1\t100\tdel1\tN\t<DEL>\t30\tPASS\tSVTYPE=DEL;END=200000\n";
    std::mt19937 rng(1);
    for (int pos = 1000; pos < 199000; pos += 8) {
        char id[32];
        snprintf(id, sizeof id, "%08x%08x", unsigned(rng()), unsigned(rng()));
        body += "chr1\t" + std::to_string(pos) + "\t" + id + "\tA\tG\t30\tPASS\tDP=3\n";
    }
    std::string in = dir.file("in.vcf");
    writeFile(in, headerText(contigs) + body);
    for (const char* name : {"merged.vcf.gz", "sorted.vcf.gz"}) {
        std::string out = dir.file(name);
        if (std::string(name) == "merged.vcf.gz")
            VcfSorter::mergeVcfFiles("Mergetest", &contigs.list, {in}, out, nullptr);
        else
            VcfSorter::sortVcfFiles("Mergetest", &contigs.list, {in}, out, "", nullptr, nullptr);
        CommandResult q = run({"tabix", out, "chr1:199500-199501"});
        ASSERT_EQ(q.status, 0) << q.err;
        EXPECT_EQ(q.out, "chr1\t100\tdel1\tN\t<DEL>\t30\tPASS\tSVTYPE=DEL;END=200000\n") << name;
    }
}

TEST(MergeVcfFiles, UnsortedInputFailsNamingTheFile) {
    TempDir dir;
    ContigList contigs(2);
    std::string good = dir.file("good.vcf");
    std::string bad = dir.file("bad.vcf");
    writeFile(good, headerText(contigs) + oneRecord("chr1", 5));
    struct Case {
        const char* what;
        std::string body;
    };
    const Case cases[] = {
        {"position", oneRecord("chr1", 10) + oneRecord("chr1", 9)},
        {"contig", oneRecord("chr2", 1) + oneRecord("chr1", 500)},
    };
    for (const Case& c : cases) {
        writeFile(bad, headerText(contigs) + c.body);
        try {
            VcfSorter::mergeVcfFiles("Mergetest", &contigs.list, {good, bad}, dir.file("o.vcf.gz"), nullptr);
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("Mergetest: Input file " + bad + " is not sorted"), std::string::npos)
                << e.what();
        }
    }
    // A record without REF is corrupted.
    writeFile(bad, headerText(contigs) + "chr1\t5\tx\n");
    EXPECT_THROW(VcfSorter::mergeVcfFiles("Mergetest", &contigs.list, {bad}, dir.file("o.vcf"), nullptr),
                 std::runtime_error);
}

// Positions and END values are read whole: one read in part would sort
// and index its record elsewhere. A merge names its input and the line (the
// header's 8 lines and one record come first); a sort names the chunk that
// holds the line.
TEST(MergeVcfFiles, PositionsReadInPartFailNamingTheFileAndLine) {
    TempDir dir;
    ContigList contigs(2);
    const struct {
        const char* what;
        std::string line;
        std::string message;  // after "Error: Mergetest: ", up to the file
    } rows[] = {
        {"POS 1e3", "chr1\t1e3\t.\tA\tG\t30\tPASS\tDP=3\n", "Invalid POS 1e3 at line 10 of file "},
        {"POS 12abc", "chr1\t12abc\t.\tA\tG\t30\tPASS\tDP=3\n", "Invalid POS 12abc at line 10 of file "},
        {"a negative POS", "chr1\t-12\t.\tA\tG\t30\tPASS\tDP=3\n", "Invalid POS -12 at line 10 of file "},
        {"an empty POS", "chr1\t\t.\tA\tG\t30\tPASS\tDP=3\n", "Invalid POS  at line 10 of file "},
        {"POS past 2^31 - 1", "chr1\t2147483648\t.\tA\tG\t30\tPASS\tDP=3\n",
         "Invalid POS 2147483648 at line 10 of file "},
        {"END 2e5", "chr1\t100\t.\tN\t<DEL>\t30\tPASS\tSVTYPE=DEL;END=2e5\n", "Invalid END 2e5 at chr1:100 in file "},
        {"END with a tail", "chr1\t100\t.\tN\t<DEL>\t30\tPASS\tEND=200x;SVTYPE=DEL\n",
         "Invalid END 200x at chr1:100 in file "},
    };
    const std::string in = dir.file("in.vcf");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        writeFile(in, headerText(contigs) + oneRecord("chr1", 5) + row.line);
        for (bool merge : {true, false}) {
            SCOPED_TRACE(merge ? "merge" : "sort");
            const std::string out = dir.file(merge ? "merged.vcf.gz" : "sorted.vcf.gz");
            try {
                if (merge)
                    VcfSorter::mergeVcfFiles("Mergetest", &contigs.list, {in}, out, nullptr);
                else
                    VcfSorter::sortVcfFiles("Mergetest", &contigs.list, {in}, out, "", nullptr, nullptr);
                ADD_FAILURE() << "no failure";
            } catch (const std::runtime_error& e) {
                const std::string what = e.what();
                if (merge) {
                    EXPECT_EQ(what, "Error: Mergetest: " + row.message + in + "\n");
                } else {
                    const std::string kind = row.message.substr(0, row.message.find(' ', 8));
                    EXPECT_EQ(what.rfind("Error: Mergetest: " + kind, 0), 0u) << what;
                    EXPECT_NE(what.find(" file " + out + "_tmp_0_0"), std::string::npos) << what;
                }
            }
        }
    }
}

TEST(SortVcfFiles, SortsWholeFilesWithTheFirstHeader) {
    TempDir dir;
    Pool pool(3);
    ContigList contigs(10);
    std::string header = headerText(contigs);
    std::vector<std::string> lines = randomRecords(contigs, 2000, 9);
    std::string a = dir.file("a.vcf"), b = dir.file("b.vcf.gz");
    std::string ta, tb;
    for (size_t i = 0; i < lines.size(); ++i) (i % 2 ? ta : tb) += lines[i];
    writeFile(a, header + ta);
    std::string bPlain = dir.file("b.vcf");
    writeFile(bPlain, header + tb);
    std::string all = header + ta + tb;
    writeFile(dir.file("all.vcf"), all);
    CommandResult bs =
        run({"bcftools", "sort", "-T", dir.file("bcf"), "-o", dir.file("oracle.vcf"), dir.file("all.vcf")});
    ASSERT_EQ(bs.status, 0) << bs.err;

    std::string out = dir.file("sorted.vcf.gz");
    VcfSorter::sortVcfFiles("Sorttest", &contigs.list, {a, bPlain}, out, "", nullptr, &pool.coop);
    expectSameAsOracle(contigs, viewRecords(out), readFile(dir.file("oracle.vcf")));
    CommandResult h = run({"bcftools", "view", "-h", out});
    EXPECT_NE(h.out.find("##INFO=<ID=END"), std::string::npos);

    try {
        VcfSorter::sortVcfFiles("Sorttest", &contigs.list, {a, dir.file("missing.vcf")}, dir.file("x.vcf"), "", nullptr,
                                nullptr);
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Sorttest: Cannot not open file " + dir.file("missing.vcf")),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace

}  // namespace VcfSorter_test
