// VCFCache against htslib's tabix reader (pysam): random walks of advance and
// query over a dbSNP-like VCF.gz with long deletions and END blocks, on the
// primary cache and on per-thread copies at once; the same walks over a
// plain VCF with our .idx; the record and field parsing; and the messages of
// broken inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "readdata/FastaReference.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"
#include "support/TestSupport.h"

namespace VCFCache_test {

using namespace olvex::test;

namespace {

// The record's text as it was in the file (the cache splits it in place).
std::string eventText(const VCFCache::Event* ev) {
    // The cache puts NULs where the tabs between columns were, so strlen of the line stops at the
    // first of them. The farthest end over all columns is the end of the record, and the NULs
    // inside that span are turned back into tabs. The sample columns are one string that still has
    // its own tabs.
    const char* end = ev->line + strlen(ev->line);
    for (int c = 0; c < VCFCache::Event::kColumns; ++c) {
        const char* s = ev->column(static_cast<VCFCache::Event::Column>(c));
        end = std::max(end, s + strlen(s));
    }
    std::string t(ev->line, end - ev->line);
    for (char& ch : t)
        if (ch == '\0') ch = '\t';
    return t;
}

// Query.contig indexes this list, and makeWalk changes contigs with 1 - contig, so it has to hold
// exactly two names.
const std::vector<std::string> kContigs = {"chr1", "chr2"};
constexpr uint32_t kContigLength = 6000000;

// About 100,000 records per contig, every 55 bases on average: SNVs with
// dbSNP-like INFO (some with CIEND=, which must not end a record), 1 % long
// deletions (to 3 kb) and 0.5 % reference blocks with INFO END= (to 20 kb).
std::string dbsnpLikeVcf(uint32_t seed) {
    std::mt19937 rng(seed);
    std::string text = "##fileformat=VCFv4.1\n";
    for (const auto& c : kContigs) text += "##contig=<ID=" + c + ",length=" + std::to_string(kContigLength) + ">\n";
    text += "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n";
    text += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    static const char kBases[] = "ACGT";
    long rs = 1;
    for (const auto& c : kContigs) {
        uint32_t pos = 1;
        for (;;) {
            // pos only grows within a contig, so the records come out sorted, which tabix needs to
            // index them.
            pos += 1 + rng() % 110;
            // Stops early enough for the longest record to fit: an END block reaches at most pos +
            // 19999, and a deletion has at most 2999 bases.
            if (pos > kContigLength - 25000) break;
            // Of 1000 values, 0 to 9 are deletions, 10 to 14 END blocks and 15 to 39 SNVs with
            // CIEND= in front of their INFO, where a plain search for END= would hit it.
            int kind = rng() % 1000;
            std::string ref(1, kBases[rng() & 3]), alt, info = "RS=" + std::to_string(rs) + ";VC=SNV";
            if (kind < 10) {
                uint32_t len = 50 + rng() % 2950;
                for (uint32_t k = 1; k < len; ++k) ref += kBases[rng() & 3];
                alt = ref.substr(0, 1);
                info = "RS=" + std::to_string(rs) + ";VC=DEL";
            } else if (kind < 15) {
                alt = "<*>";
                info = "END=" + std::to_string(pos + 100 + rng() % 19900) + ";MIN_DP=3";
            } else {
                // Adding 1 to 3 to REF's index modulo 4 never gives REF again: for C, index 1, a
                // draw of 2 gives (1 + 1 + 2) & 3 = 0, which is A.
                alt = std::string(1, kBases[(strchr(kBases, ref[0]) - kBases + 1 + rng() % 3) & 3]);
                if (kind < 40) info = "CIEND=5;" + info;
            }
            // rs is raised only here, after info has used it, so the RS= value of a record equals
            // the number in its ID.
            text += c + "\t" + std::to_string(pos) + "\trs" + std::to_string(rs++) + "\t" + ref + "\t" + alt +
                    "\t.\t.\t" + info + "\n";
        }
    }
    return text;
}

// The range is 0-based and half-open, as advance and query of the cache take it.
struct Query {
    int contig;
    uint32_t begin, end;
};

// A walk: advance to a window, then query inside it. Mostly short forward
// moves (read on), some long jumps (index query and seek), some moves back
// and some contig changes.
struct Walk {
    // A step pairs the window to advance to with the queries asked while the cache stands there;
    // the queries have to lie inside the window.
    std::vector<std::pair<Query, std::vector<Query>>> steps;
};

Walk makeWalk(uint32_t seed, int steps) {
    std::mt19937 rng(seed);
    Walk w;
    int contig = rng() % 2;
    uint32_t b = rng() % (kContigLength - 100000);
    for (int i = 0; i < steps; ++i) {
        // Six of ten moves go up to 1499 bases forward, two jump 2000 to 201999 bases, one goes
        // back and one changes the contig. The move back is capped by b itself, since b is
        // unsigned and would wrap below zero.
        int move = rng() % 10;
        if (move < 6)
            b += rng() % 1500;
        else if (move < 8)
            b += 2000 + rng() % 200000;
        else if (move < 9)
            b -= std::min<uint32_t>(b, rng() % 50000);
        else {
            contig = 1 - contig;
            b = rng() % (kContigLength - 100000);
        }
        // With the start capped at 5990000, even the largest window of 3199 bases ends within the
        // contig.
        b = std::min(b, kContigLength - 10000);
        uint32_t size = 200 + rng() % 3000;
        Query window{contig, b, b + size};
        std::vector<Query> qs;
        qs.push_back(window);
        // The second query starts inside the window and never ends past it. With b = 1000, size =
        // 300 and qb = 1250, 50 bases are left, so it ends somewhere from 1251 to 1300.
        uint32_t qb = b + rng() % size;
        qs.push_back(Query{contig, qb, qb + 1 + (uint32_t)(rng() % (b + size - qb))});
        w.steps.emplace_back(window, qs);
    }
    return w;
}

using Answers = std::vector<std::vector<std::string>>;

// Drives the cache in the order contig, advance, queries. The result has one entry per query, an
// empty one if nothing was found, which keeps it in step with the answers of oracle.
Answers runWalk(VCFCache& cache, const Walk& w) {
    Answers out;
    int current = -1;
    std::vector<const VCFCache::Event*> found;
    for (const auto& [window, qs] : w.steps) {
        // current starts at -1, so the first step sets a contig. Later steps do so only on a
        // change, which leaves the cache free to read on between windows of one contig.
        if (window.contig != current) {
            cache.setContig(kContigs[window.contig].c_str());
            current = window.contig;
        }
        cache.advance(window.begin, window.end);
        for (const Query& q : qs) {
            found.clear();
            cache.query(q.begin, q.end, found);
            std::vector<std::string> lines;
            // The text is copied out here, before the next advance, so no event pointer is used
            // after the cache has moved on.
            for (const auto* ev : found) lines.push_back(eventText(ev));
            out.push_back(std::move(lines));
        }
    }
    return out;
}

Answers oracle(const std::string& gz, const std::vector<const Walk*>& walks) {
    // The queries of all walks go to one run of the script. The answers come back as one flat list
    // in walk order, so a caller with several walks has to keep track of where each begins.
    std::string input;
    for (const Walk* w : walks)
        for (const auto& step : w->steps)
            for (const Query& q : step.second)
                input += kContigs[q.contig] + "\t" + std::to_string(q.begin) + "\t" + std::to_string(q.end) + "\n";
    CommandResult r = run({python3(), std::string(OLVEX_TEST_SRC) + "/readdata/vcf/vcf_window_oracle.py", gz}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    Answers all;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        // A line that is just = opens the next answer, and the lines up to the next = are its
        // records. An empty answer is therefore a = with nothing behind it, and a record, which
        // has tabs, cannot be taken for the mark.
        if (line == "=")
            all.emplace_back();
        else
            all.back().push_back(line);
    }
    return all;
}

// The large files are built once and only read by the tests. The bgzipped and the plain copy hold
// the same text, so answers that tabix gives for the first can judge the second as well.
class BigVcf : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        text = new std::string(dbsnpLikeVcf(17));
        gz = dir->file("dbsnp.vcf.gz");
        plain = dir->file("dbsnp.vcf");
        // The order matters: bgzip reads the plain file, and tabix needs the compressed one in
        // place.
        writeFile(plain, *text);
        CommandResult r = run({"bgzip", "-c", plain});
        ASSERT_EQ(r.status, 0) << r.err;
        writeFile(gz, r.out);
        r = run({"tabix", "-p", "vcf", gz});
        ASSERT_EQ(r.status, 0) << r.err;
        indexVCFFile(plain.c_str(), nullptr, nullptr);  // .idx beside the plain copy
    }
    static void TearDownTestSuite() {
        delete text;
        delete dir;
    }
    static TempDir* dir;
    static std::string* text;
    static std::string gz, plain;
};
TempDir* BigVcf::dir = nullptr;
std::string* BigVcf::text = nullptr;
std::string BigVcf::gz, BigVcf::plain;

void expectSameAnswers(const Answers& ours, const Answers& theirs, size_t from, const std::string& what) {
    // `from` is where this walk's answers begin in the flat list. A list that is too short is
    // caught here, before the loop would read past its end.
    ASSERT_LE(from + ours.size(), theirs.size()) << what;
    size_t nonEmpty = 0, spanning = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        ASSERT_EQ(ours[i], theirs[from + i]) << what << " query " << i;
        nonEmpty += !ours[i].empty();
    }
    (void)spanning;
    // Without this check a walk over empty regions would pass by comparing nothing with nothing. A
    // walk of 60 steps has 120 answers, so at least 61 of them must hold records.
    EXPECT_GT(nonEmpty, ours.size() / 2) << what;
}

TEST_F(BigVcf, WalksOnPrimaryAndThreadCopiesMatchTabix) {
    const int kThreads = 4;
    std::vector<Walk> walks;
    for (int t = 0; t < kThreads; ++t) walks.push_back(makeWalk(100 + t, 60));
    std::vector<const Walk*> order;
    // The pointers are taken only after the last push_back, since a growing vector may move its
    // elements.
    for (const Walk& w : walks) order.push_back(&w);
    Answers expected = oracle(gz, order);

    // Also with a tabix index whose contigs are reloaded while borrowed.
    GenomeIndex::Param lazy;
    lazy.lazyLoad = true;
    lazy.wideBins = true;
    std::vector<Answers> got(kThreads);
    // Both index settings must give the same answers. The second round overwrites got, so the
    // count at the end of the test looks at the lazy round.
    for (const GenomeIndex::Param& param : {GenomeIndex::Param(), lazy}) {
        SCOPED_TRACE(param.lazyLoad ? "lazy" : "loaded");
        VCFCache primary(gz.c_str(), param);
        // An exception that leaves a thread ends the whole process, so a thread stores the text in
        // its own slot, and the slots are checked after the joins. No two threads write the same
        // element of failures or got, so no lock is needed.
        std::vector<std::string> failures(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                try {
                    if (t == 0) {
                        // Thread 0 walks the primary while the others copy it and walk their
                        // copies, so copying and reading can overlap. All threads are joined
                        // before primary goes out of scope, so it outlives the copies.
                        got[t] = runWalk(primary, walks[t]);
                    } else {
                        VCFCache copy(primary);
                        got[t] = runWalk(copy, walks[t]);
                    }
                } catch (const std::exception& e) {
                    failures[t] = e.what();
                }
            });
        }
        for (auto& th : threads) th.join();
        size_t from = 0;
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_EQ(failures[t], "");
            expectSameAnswers(got[t], expected, from, "thread " + std::to_string(t));
            // The walks lie one after another in expected: with 120 answers each, thread 1 begins
            // at 120 and thread 2 at 240.
            from += got[t].size();
        }
    }
    // Records that start before the window and reach into it were among
    // the answers.
    size_t before = 0;
    for (int t = 0; t < kThreads; ++t) {
        // Counts the queries in the order in which runWalk answered them, so got[t][q] belongs to
        // the query at hand.
        size_t q = 0;
        for (const auto& step : walks[t].steps)
            for (const Query& query : step.second) {
                for (const std::string& line : got[t][q]) {
                    // POS follows the first tab, and stoul stops at the tab behind it. POS is
                    // 1-based: a record at 1000 starts at 999 and is counted for a query that
                    // begins at 1000.
                    uint32_t pos = std::stoul(line.substr(line.find('\t') + 1));
                    before += pos - 1 < query.begin;
                }
                ++q;
            }
    }
    // Guards the test data: if hardly any record reached into a window from before it, the walks
    // would say little about finding such records.
    EXPECT_GT(before, 20u);
}

TEST_F(BigVcf, PlainFileWithLinearIndexMatchesTabix) {
    Walk w = makeWalk(7, 80);
    Answers expected = oracle(gz, {&w});
    VCFCache cache(plain.c_str());
    expectSameAnswers(runWalk(cache, w), expected, 0, "plain");
}

TEST_F(BigVcf, ShortForwardMovesReadOnLongOnesSeek) {
    VCFCache cache(gz.c_str());
    cache.setContig("chr1");
    std::vector<const VCFCache::Event*> found;
    cache.advance(0, 1000);
    // The later checks compare with this count and not with fixed numbers, since the first advance
    // is only known to seek at least once.
    uint64_t seeks = cache.statistics().seeks;
    EXPECT_GE(seeks, 1u);
    // The 500 bases between the old window's end and the new start are read through. The 7500
    // bases from 2500 to 10000 are too many for that, and the move back to 500 cannot be made by
    // reading on.
    cache.advance(1500, 2500);
    EXPECT_EQ(cache.statistics().seeks, seeks);
    cache.advance(10000, 11000);
    EXPECT_GT(cache.statistics().seeks, seeks);
    seeks = cache.statistics().seeks;
    cache.advance(500, 900);
    EXPECT_GT(cache.statistics().seeks, seeks);
    // The counter only shows that a seek took place; comparing the records with tabix shows that
    // it landed in the right place.
    cache.query(500, 900, found);
    Walk w;
    w.steps.push_back({Query{0, 500, 900}, {Query{0, 500, 900}}});
    Answers expected = oracle(gz, {&w});
    std::vector<std::string> lines;
    for (const auto* ev : found) lines.push_back(eventText(ev));
    EXPECT_EQ(lines, expected[0]);
    // The file's contigs, with the header's lengths.
    const auto& contigs = cache.getContigs();
    ASSERT_EQ(contigs.size(), 2u);
    EXPECT_STREQ(contigs[1].name, "chr2");
    EXPECT_EQ(contigs[1].length, (int32_t)kContigLength);
}

// ---- small files ----

struct SmallVcf {
    TempDir dir;
    std::string path;
    // Writes `body` under a standard header, whose #CHROM line has as many
    // columns as the body's first line (samples S1, S2, ... past FORMAT);
    // ".gz" names are bgzipped and tabix-indexed, others get our .idx.
    SmallVcf(const std::string& name, const std::string& body, const std::string& header = "") {
        path = dir.file(name);
        std::string chrom = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
        // Counts the tabs of the body's first line, so the body must contain a newline. Ten tabs
        // make 11 columns, which gives FORMAT, S1 and S2.
        const size_t columns = 1 + size_t(std::count(body.begin(), body.begin() + long(body.find('\n')), '\t'));
        if (columns > 8) chrom += "\tFORMAT";
        for (size_t s = 10; s <= columns; ++s) chrom += "\tS" + std::to_string(s - 9);
        // A header that is passed in replaces the standard one whole, so it has to bring its own
        // #CHROM line.
        std::string text = header.empty() ? "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100000>\n"
                                            "##contig=<ID=chr2,length=100000>\n" +
                                                chrom + "\n"
                                          : header;
        text += body;
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) {
            writeFile(path + ".txt", text);
            CommandResult r = run({"bgzip", "-c", path + ".txt"});
            // EXPECT and not ASSERT, because a fatal assertion returns from the function, which a
            // constructor does not allow.
            EXPECT_EQ(r.status, 0);
            writeFile(path, r.out);
            r = run({"tabix", "-p", "vcf", path});
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            writeFile(path, text);
            indexVCFFile(path.c_str(), nullptr, nullptr);
        }
    }
    // Rewrites bytes of the data file in place (same length), keeping the
    // index of the original.
    void tamper(const std::string& from, const std::string& to) {
        // With equal lengths all other lines stay at the offsets the index holds. The search runs
        // over the raw bytes, so the text has to stand uncompressed in the file, and only its
        // first occurrence is replaced.
        ASSERT_EQ(from.size(), to.size());
        std::string text = readFile(path);
        size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, from.size(), to);
        writeFile(path, text);
    }
};

// Reduces each record found to its 0-based, half-open span, so that a test can state it briefly:
// POS 100 with a four-base REF reads 99-103.
std::vector<std::string> lines(VCFCache& cache, uint32_t b, uint32_t e) {
    std::vector<const VCFCache::Event*> found;
    cache.query(b, e, found);
    std::vector<std::string> out;
    for (const auto* ev : found) out.push_back(std::to_string(ev->start) + "-" + std::to_string(ev->end));
    return out;
}

TEST(VCFCacheRecords, SpansEndsAndWindowEdges) {
    // The plain file is read through our .idx and the bgzipped one through its tabix index, and
    // both have to give the same spans.
    for (const char* name : {"small.vcf", "small.vcf.gz"}) {
        SCOPED_TRACE(name);
        SmallVcf f(name,
                   "chr1\t100\t.\tACGT\tA\t.\t.\t.\n"
                   "chr1\t200\t.\tA\tC\t.\t.\tCIEND=5;DP=3\n"
                   "chr1\t1000\t.\tA\t<*>\t.\t.\tEND=2000\n"
                   "chr1\t2100\t.\tA\tC\t.\t.\tDP=1\n"
                   "chr2\t50\t.\tA\tC\t.\t.\t.\n");
        VCFCache cache(f.path.c_str());
        cache.setContig("chr1");
        cache.advance(0, 3000);
        // The four bases from POS 100 are 99 to 102, so a query from 102 still finds the record
        // and one from 103 does not.
        EXPECT_EQ(lines(cache, 102, 110), std::vector<std::string>{"99-103"});
        EXPECT_TRUE(lines(cache, 103, 110).empty());
        EXPECT_EQ(lines(cache, 199, 200), std::vector<std::string>{"199-200"});  // CIEND is not END
        EXPECT_TRUE(lines(cache, 200, 999).empty());
        // END=2000 is 1-based and inclusive, which makes 1999 the last base of the block and 2000
        // the first one behind it.
        EXPECT_EQ(lines(cache, 1999, 2000), std::vector<std::string>{"999-2000"});
        EXPECT_TRUE(lines(cache, 2000, 2099).empty());  // a record at the query's end is not returned
        // A window inside the block: the block starts before it.
        cache.advance(1500, 1600);
        EXPECT_EQ(lines(cache, 1500, 1600), std::vector<std::string>{"999-2000"});
        // Back, and on a contig the file lacks, and back on chr2.
        cache.advance(0, 150);
        EXPECT_EQ(lines(cache, 0, 150), std::vector<std::string>{"99-103"});
        // A contig without records in the file is no error: advance and query run and find
        // nothing, and the cache can go on to another contig afterwards.
        cache.setContig("chrX");
        cache.advance(0, 100000);
        EXPECT_TRUE(lines(cache, 0, 100000).empty());
        cache.setContig("chr2");
        cache.advance(0, 100000);
        EXPECT_EQ(lines(cache, 0, 100000), std::vector<std::string>{"49-50"});
    }
}

TEST(VCFCacheRecords, FieldIteratorWalksInfoAndSampleValues) {
    SmallVcf f("f.vcf", "chr1\t10\trs1\tA\tG\t30\tPASS\tDP=10;DB;AF=0.5\tGT:AD:DP\t0/1:3,4\t1/1:0,9:9\n");
    VCFCache cache(f.path.c_str());
    cache.setContig("chr1");
    cache.advance(0, 100);
    std::vector<const VCFCache::Event*> found;
    cache.query(0, 100, found);
    ASSERT_EQ(found.size(), 1u);
    const VCFCache::Event* ev = found[0];
    EXPECT_STREQ(ev->chrom(), "chr1");
    EXPECT_STREQ(ev->column(VCFCache::Event::ID), "rs1");
    EXPECT_STREQ(ev->column(VCFCache::Event::ALT), "G");
    EXPECT_STREQ(ev->column(VCFCache::Event::FILTER), "PASS");
    // The columns behind FORMAT stay one string with its tabs; FieldIterator finds the sample in
    // it.
    EXPECT_STREQ(ev->column(VCFCache::Event::SAMPLES), "0/1:3,4\t1/1:0,9:9");

    // Sample -1 walks INFO; 0 and above walk the FORMAT keys with the values of that sample. index
    // counts from 1 and is negative at the end. The null check comes first because a std::string
    // must not be built from a null pointer.
    auto walk = [&](int sample) {
        std::vector<std::string> items;
        for (VCFCache::FieldIterator it(ev, sample); it.index >= 0; it.next())
            items.push_back(std::to_string(it.index) + ":" + std::string(it.key, it.keyLength) + "=" +
                            (it.value ? std::string(it.value, it.valueLength) : "(none)"));
        return items;
    };
    // A flag such as DB gives a null value, whereas a trailing field that a sample leaves off, as
    // DP in 0/1:3,4, gives an empty but non-null one.
    EXPECT_EQ(walk(-1), (std::vector<std::string>{"1:DP=10", "2:DB=(none)", "3:AF=0.5"}));
    EXPECT_EQ(walk(0), (std::vector<std::string>{"1:GT=0/1", "2:AD=3,4", "3:DP="}));
    EXPECT_EQ(walk(1), (std::vector<std::string>{"1:GT=1/1", "2:AD=0,9", "3:DP=9"}));
    // The file has samples 0 and 1, and asking for one past them gives an empty walk.
    EXPECT_TRUE(walk(2).empty());
}

TEST(VCFCacheRecords, LinesLongerThanABlockAreCachedWhole) {
    std::string info(100000, 'x');
    SmallVcf f("long.vcf", "chr1\t10\t.\tA\tG\t.\t.\tLONG=" + info + "\nchr1\t20\t.\tA\tG\t.\t.\t.\n");
    VCFCache cache(f.path.c_str());
    cache.setContig("chr1");
    cache.advance(0, 100);
    std::vector<const VCFCache::Event*> found;
    cache.query(0, 100, found);
    ASSERT_EQ(found.size(), 2u);
    // The 5 extra characters are LONG=, so the value arrived uncut. The second record's start
    // shows that reading went on correctly behind the long line.
    EXPECT_EQ(strlen(found[0]->column(VCFCache::Event::INFO)), info.size() + 5);
    EXPECT_EQ(found[1]->start, 19);
}

// A GVCF (its header defines <NON_REF>) gives each position once: a record
// inside the reference block before it, a block at a variant's position or
// an allele given twice at a position is refused naming the record, whether
// the window that reads them starts before the block or inside it. Records
// inside a deletion and other alleles at one position are read; a file
// without the mark (known sites) keeps its repeated and overlapping
// records.
TEST(VCFCacheRecords, GvcfGivesEachPositionOnce) {
    // Covers 0-based 99 to 198, so a window from 0 begins before the block and one from 150 inside
    // it, where the cache has to reach back for it.
    const std::string block = "chr1\t100\t.\tA\t<NON_REF>\t.\t.\tEND=199\n";
    const std::string snp = "chr1\t200\t.\tA\tG,<NON_REF>\t.\t.\t.\n";
    const std::string tail = "chr1\t201\t.\tA\t<NON_REF>\t.\t.\tEND=400\n";
    const struct {
        const char* what;
        std::string body, message;  // message after "record at ", empty: read
    } cases[] = {
        {"blocks and a variant between them", block + snp + tail, ""},
        {"a record inside the block before it", "chr1\t100\t.\tA\t<NON_REF>\t.\t.\tEND=300\n" + snp + tail,
         "chr1:200 overlaps the reference block chr1:100-300 before it"},
        {"a block inside the block before it", block + "chr1\t150\t.\tA\t<NON_REF>\t.\t.\tEND=160\n" + snp + tail,
         "chr1:150 overlaps the reference block chr1:100-199 before it"},
        {"a one-base block and a record at its position",
         block + "chr1\t200\t.\tA\t<NON_REF>\t.\t.\t.\nchr1\t200\t.\tA\tC,<NON_REF>\t.\t.\t.\n" + tail,
         "chr1:200 overlaps the reference block chr1:200-200 before it"},
        {"a block at a variant's position", block + snp + "chr1\t200\t.\tA\t<NON_REF>\t.\t.\tEND=400\n",
         "chr1:200 is a reference block at the position of the record before it"},
        {"a site twice", block + snp + snp + tail,
         "chr1:200 repeats the allele A>G of a record before it at the same position"},
        {"an allele again among others", block + snp + "chr1\t200\t.\tA\tT,AC,G,<NON_REF>\t.\t.\t.\n" + tail,
         "chr1:200 repeats the allele A>G of a record before it at the same position"},
        {"other alleles at a position",
         block + snp + "chr1\t200\t.\tA\tAC,<NON_REF>\t.\t.\t.\n" + "chr1\t200\t.\tAT\tA,<NON_REF>\t.\t.\t.\n" + tail,
         ""},
        {"a spanning deletion's * at a position twice",
         block + "chr1\t200\t.\tA\tG,*,<NON_REF>\t.\t.\t.\n" + "chr1\t200\t.\tA\tC,*,<NON_REF>\t.\t.\t.\n" + tail, ""},
        {"records inside a deletion",
         block + "chr1\t200\t.\tATTT\tA,<NON_REF>\t.\t.\t.\nchr1\t201\t.\tT\tC,<NON_REF>\t.\t.\t.\n" +
             "chr1\t202\t.\tT\t<NON_REF>\t.\t.\tEND=400\n",
         ""},
    };
    const std::string gvcfHead =
        "##fileformat=VCFv4.2\n##ALT=<ID=NON_REF,Description=\"Any other allele\">\n"
        "##contig=<ID=chr1,length=100000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // Ten bodies, two file formats, two headers and two window starts make 80 runs, each with a
    // file and an index of its own.
    for (const auto& c : cases)
        for (const char* name : {"in.g.vcf", "in.g.vcf.gz"})
            for (const bool gvcf : {true, false})
                for (const uint32_t from : {0u, 150u}) {
                    SCOPED_TRACE(std::string(c.what) + " " + name + (gvcf ? " gvcf" : " plain") + " from " +
                                 std::to_string(from));
                    // An empty header makes SmallVcf use its standard one, which has no NON_REF
                    // line. The records keep their <NON_REF> alleles, so these runs show that the
                    // header and not the records turns the checks on.
                    SmallVcf f(name, c.body, gvcf ? gvcfHead : "");
                    VCFCache cache(f.path.c_str());
                    EXPECT_EQ(cache.isGvcf(), gvcf);
                    cache.setContig("chr1");
                    const std::string message = gvcf && !c.message.empty() ? "Error: Corrupt vcf file " + f.path +
                                                                                 ": record at " + c.message + "\n"
                                                                           : "";
                    try {
                        cache.advance(from, 1000);
                        // Reached when nothing was thrown. It passes only if no message was
                        // expected, and otherwise prints the one that is lacking.
                        EXPECT_EQ("", message);
                    } catch (const std::runtime_error& e) {
                        // If the read should have succeeded, message is empty, and this comparison
                        // fails and shows the text of the exception.
                        EXPECT_EQ(e.what(), message);
                    }
                }
}

void expectThrows(const std::function<void()>& f, const std::string& message) {
    // Compares the whole text including its final newline. Only std::runtime_error is caught, so
    // an exception of another type leaves the helper and does not count as the expected one.
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

TEST(VCFCacheErrors, BrokenInputsGiveTheirMessages) {
    TempDir dir;
    std::string missing = dir.file("missing.vcf");
    expectThrows([&] { VCFCache c(missing.c_str()); },
                 "Error: Failed to open vcf file " + missing + ": No such file or directory\n");
    std::string empty = dir.file("empty.vcf");
    writeFile(empty, "");
    expectThrows([&] { VCFCache c(empty.c_str()); }, "Error: Empty vcf file " + empty + "\n");
    std::string noFormat = dir.file("noformat.vcf");
    writeFile(noFormat, "#CHROM\tPOS\n");
    expectThrows([&] { VCFCache c(noFormat.c_str()); }, "Error: Unrecognized format for vcf file " + noFormat + "\n");
    std::string v3 = dir.file("v3.vcf");
    writeFile(v3, "##fileformat=VCFv3.3\n");
    expectThrows([&] { VCFCache c(v3.c_str()); }, "Error: Unsupported format v3.3 for vcf file " + v3 + "\n");
    std::string noChrom = dir.file("nochrom.vcf");
    writeFile(noChrom, "##fileformat=VCFv4.1\nchr1\t10\t.\tA\tG\t.\t.\t.\n");
    expectThrows([&] { VCFCache c(noChrom.c_str()); },
                 "Error: Corrupt vcf file " + noChrom + ": no #CHROM line before its records\n");
    std::string noIndex = dir.file("noindex.vcf");
    // A valid header with no index beside the file: the constructor itself reports this, before
    // any advance.
    writeFile(noIndex, "##fileformat=VCFv4.1\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    // What is printed to stderr meanwhile is captured and dropped, since only the exception's text
    // is compared.
    testing::internal::CaptureStderr();
    expectThrows([&] { VCFCache c(noIndex.c_str()); }, "Error: Failed to load index for " + noIndex + "\n");
    testing::internal::GetCapturedStderr();

    // Returns a closure for expectThrows that opens the file, sets the contig and advances, so a
    // throw from any of these steps is compared. The closure copies the path but holds contig as a
    // pointer, so that string has to outlive it.
    auto advanceAll = [](const std::string& path, const char* contig, uint32_t b, uint32_t e) {
        return [=] {
            VCFCache c(path.c_str());
            c.setContig(contig);
            c.advance(b, e);
        };
    };
    {
        // The last line has no newline. bgzip and tabix accept that, but the cache takes it for a
        // record that was cut off.
        SmallVcf f("trunc.vcf.gz", "chr1\t10\t.\tA\tG\t.\t.\t.\nchr1\t20\t.\tA\tG\t.\t.\tDP=1");
        expectThrows(advanceAll(f.path, "chr1", 0, 100), "Error: Truncated vcf file " + f.path + "\n");
    }
    {
        SmallVcf f("corrupt.vcf", "chr1\t10\t.\tA\tG\t.\t.\t.\nchr1\t20\t.\tA\tG\t.\t.\tDP=1\n");
        // Spaces in place of the tabs keep the length, so the index still fits, but leave a line
        // with a single column.
        f.tamper("chr1\t20\t.\tA\tG\t.\t.\tDP=1", "chr1 20 . A G . . DP=1");  // one column
        expectThrows(advanceAll(f.path, "chr1", 0, 100), "Error: Corrupted vcf file " + f.path + "\n");
    }
    {
        SmallVcf f("wrongchrom.vcf", "chr1\t10\t.\tA\tG\t.\t.\t.\nchr1\t20\t.\tA\tG\t.\t.\t.\n");
        f.tamper("chr1\t20", "chr2\t20");
        // The message names the byte where the record's line starts, so the offset is looked up in
        // the changed file and need not be kept as a number here.
        const size_t at = readFile(f.path).find("chr2\t20");
        expectThrows(advanceAll(f.path, "chr1", 0, 100),
                     "Error: Index " + f.path + ".idx does not match " + f.path + ": the record at offset " +
                         std::to_string(at) + " lies on contig chr2, not on chr1 (is the index stale? rebuild it)\n");
    }
    {
        // The index was built over sorted records; the data then swaps two
        // of them, so the record read on after the look-ahead ends before it.
        SmallVcf f("unsorted.vcf",
                   "chr1\t100\t.\tA\tG\t.\t.\t.\nchr1\t1500\t.\tA\tG\t.\t.\t.\n"
                   "chr1\t1600\t.\tA\tG\t.\t.\t.\nchr1\t3000\t.\tA\tG\t.\t.\t.\n");
        f.tamper("1500\t.\tA\tG\t.\t.\t.\nchr1\t1600", "1600\t.\tA\tG\t.\t.\t.\nchr1\t1500");
        VCFCache c(f.path.c_str());
        c.setContig("chr1");
        // Has to succeed: the record that now stands second, at 1600, is read only as the one past
        // the window. The next advance then meets 1500 behind it.
        c.advance(0, 1000);
        expectThrows([&] { c.advance(1000, 2000); },
                     "Error: Corrupt vcf file " + f.path + ": record at chr1:1500 is out of order after chr1:1600\n");
    }
}

// A data file changed after it was indexed: where the index points no line
// starts, the offset lies past its block's data, or a complete file ends
// there; each named as the index's disagreement, naming both files. (A cut
// file is damage of the data file: BigVcf.FileCutAfterIndexing...)
TEST(VCFCacheErrors, IndexThatDisagreesWithItsFile) {
    // chr2 stands last, so a change to the chr1 lines moves it or cuts it off while the index
    // keeps its old offset.
    const std::string body = "chr1\t10\t.\tA\tG\t.\t.\t.\nchr1\t20\t.\tA\tG\t.\t.\t.\nchr2\t30\t.\tA\tG\t.\t.\t.\n";
    const std::string tail = " (is the index stale? rebuild it)\n";
    const struct {
        const char* what;
        const char* name;
        std::function<std::string(const std::string& text)> change;  // the data file's new text
        std::function<std::string(size_t chr2)> what_;               // from where chr2 began
    } cases[] = {
        {"plain, a line before moved, same size", "a.vcf",
         [](const std::string& t) {
             // The second chr1 line grows by one byte and the chr2 line shrinks by one. The file
             // keeps its size, but the chr2 line now starts one byte behind the indexed offset,
             // which points at a newline.
             std::string n = t;
             n.replace(n.find("chr1\t20\t"), 8, "chr1\t200\t");
             n.replace(n.find("chr2\t30\t"), 8, "chr2\t3\t");
             return n;
         },
         [](size_t chr2) { return "offset " + std::to_string(chr2) + " is not the start of a line"; }},
        {"bgzipped, a line before grew", "b.vcf.gz",
         [](const std::string& t) {
             // Putting rs77 in place of the dot adds three bytes, so the chr2 line starts three
             // bytes later within its block.
             std::string n = t;
             n.replace(n.find("chr1\t20\t.\t"), 10, "chr1\t20\trs77\t");
             return n;
         },
         [](size_t chr2) {
             // Offset 0 is where the first BGZF block starts in the file. This small text fits
             // into that block, so a position in the text is also the byte within the block.
             return "offset 0 (byte " + std::to_string(chr2) + " of its block) is not the start of a line";
         }},
        {"bgzipped, complete, ending where the contig began", "c.vcf.gz",
         [](const std::string& t) { return t.substr(0, t.find("\nchr2\t") + 1); },
         [](size_t) { return std::string("offset 0 lies past the end of the data"); }},
        {"bgzipped, complete, ending before the contig began", "d.vcf.gz",
         [](const std::string& t) { return t.substr(0, t.find("\nchr1\t20") + 1); },
         [](size_t chr2) {
             // Here the data ends before the second chr1 record, so the indexed byte lies beyond
             // the end of the block. In the case above the data ends exactly at that byte, which
             // gives a different message.
             return "offset 0 (byte " + std::to_string(chr2) + " of its block) lies past the data of its block";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SmallVcf f(c.name, body);
        const bool gz = f.path.size() > 3 && f.path.compare(f.path.size() - 3, 3, ".gz") == 0;
        // SmallVcf puts a header before the body, so the full text is read back from the file.
        // From here on only the data is rewritten; the index stays as it was built.
        const std::string indexed = gz ? run({"bgzip", "-d", "-c", f.path}).out : readFile(f.path);
        const std::string changed = c.change(indexed);
        if (gz) {
            writeFile(f.path + ".txt", changed);
            writeFile(f.path, run({"bgzip", "-c", f.path + ".txt"}).out);
        } else {
            writeFile(f.path, changed);
        }
        const std::string index = f.path + (gz ? ".tbi" : ".idx");
        try {
            VCFCache cache(f.path.c_str());
            // chr2 is the contig whose indexed offset every one of the changes makes wrong.
            cache.setContig("chr2");
            cache.advance(0, 100);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            // The offset comes from the text as it was indexed, not from the changed one, since
            // the message names what the index holds. The + 1 steps over the newline to the start
            // of the line.
            EXPECT_EQ(std::string(e.what()), "Error: Index " + index + " does not match " + f.path + ": " +
                                                 c.what_(indexed.find("\nchr2\t") + 1) + tail);
        }
    }
}

// A VCF whose header records a --shard run is one range of that run's
// records: refused, naming it, wherever the line stands and however long it
// is, unless the reader opens parts (having held the set to its run); a
// line that only looks alike is a header line like any other.
TEST(VCFCacheErrors, PartsOfARunAreRefused) {
    const std::string body = "chr1\t10\t.\tA\tG\t.\t.\t.\n";
    const std::string chrom = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    const std::string longRecord = "##ZelkorinPartial=regions=chr1:1-10;options=" + std::string(9000, 'x') + "\n";
    const struct {
        const char* what;
        std::string name, header;
        bool part;
    } cases[] = {
        {"record after the file format", "a.vcf.gz",
         "##fileformat=VCFv4.2\n##ZelkorinPartial=regions=chr1:1-10;cover=chr1:1-20;options=--algo=X\n"
         "##contig=<ID=chr1,length=100>\n" +
             chrom,
         true},
        {"record just before #CHROM, plain", "b.vcf",
         "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100>\n##ZelkorinPartial=regions=chr1:1-10\n" + chrom, true},
        {"a record longer than a read of the header", "c.vcf.gz", "##fileformat=VCFv4.2\n" + longRecord + chrom, true},
        {"a key that only begins alike", "d.vcf.gz", "##fileformat=VCFv4.2\n##ZelkorinPartialRun=1\n" + chrom, false},
        {"the record's text elsewhere", "e.vcf.gz",
         "##fileformat=VCFv4.2\n##note=##ZelkorinPartial=regions=chr1:1-10\n" + chrom, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SmallVcf f(c.name, body, c.header);
        if (c.part) {
            expectThrows([&] { VCFCache cache(f.path.c_str()); },
                         "Error: vcf file " + f.path +
                             " is a part of a --shard run, not a whole file (its line ##ZelkorinPartial= records "
                             "the run and its range): --merge joins the run's parts into the whole file\n");
        } else {
            // The headers that get here have no ##contig line, yet chr1 can be set and its record
            // found.
            VCFCache cache(f.path.c_str());
            cache.setContig("chr1");
            cache.advance(0, 100);
            EXPECT_EQ(lines(cache, 0, 100), std::vector<std::string>{"9-10"});
        }
        // A reader that has held its parts to their run reads them.
        VCFCache read(f.path.c_str(), VCFCache::Parts::READ);
        // This runs for the files that only look alike as well, where READ must make no
        // difference.
        read.setContig("chr1");
        read.advance(0, 100);
        EXPECT_EQ(lines(read, 0, 100), std::vector<std::string>{"9-10"});
    }
}

// A BGZF file cut at a block boundary after it was indexed reads as a
// shorter valid file; its index tells: a query whose chunks reach past the
// data fails naming the file, while one inside what is left still answers.
TEST_F(BigVcf, FileCutAfterIndexingFailsTheQueriesPastItsEnd) {
    const std::string bytes = readFile(gz);
    // Whole blocks (BSIZE + 1 bytes each, BSIZE at offset 16) up to half of
    // the file.
    size_t cut = 0;
    while (cut < bytes.size() / 2) cut += size_t(uint8_t(bytes[cut + 16]) | uint8_t(bytes[cut + 17]) << 8) + 1;
    // The loop adds up whole blocks and stops at a block border at or past the middle: size bytes
    // 0xFF and 0x1F give 0x1FFF, so that block has 8192 bytes. A border at the very end would mean
    // that nothing was cut off.
    ASSERT_LT(cut, bytes.size());
    TempDir here;
    const std::string copy = here.file("cut.vcf.gz");
    writeFile(copy, bytes.substr(0, cut));
    // The index of the whole file goes along with the cut copy, since it is what shows that data
    // is missing.
    writeFile(copy + ".tbi", readFile(gz + ".tbi"));
    testing::internal::CaptureStderr();
    VCFCache cache(copy.c_str());
    cache.setContig(kContigs.front().c_str());
    cache.advance(0, 1000);  // the first records lie in the first block
    std::vector<const VCFCache::Event*> first;
    cache.query(0, 1000, first);
    EXPECT_FALSE(first.empty());
    // This contig was written last, so an advance over its whole length needs chunks that lie
    // behind the cut.
    cache.setContig(kContigs.back().c_str());
    expectThrows([&] { cache.advance(0, kContigLength); },
                 "Error: Failed to read vcf file " + copy +
                     ": its index points past the end of the data; the file is probably truncated\n");
    testing::internal::GetCapturedStderr();
}

TEST(VCFCacheErrors, LineBeyondTheLargestBlock) {
    // INFO alone is 10 bytes over 16 MiB and more, with its key, so the line cannot fit into a
    // block of that size. It has to end in an error and not in a shortened record.
    std::string info(16 * 1024 * 1024 + 10, 'x');
    SmallVcf f("huge.vcf", "chr1\t10\t.\tA\tG\t.\t.\tLONG=" + info + "\n");
    VCFCache cache(f.path.c_str());
    cache.setContig("chr1");
    try {
        cache.advance(0, 100);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 tests for a prefix. The limit itself is not compared, only the
        // wording before it and the path behind it.
        EXPECT_EQ(std::string(e.what()).rfind("Error: Cannot handle vcf lines longer than ", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find(" in file " + f.path), std::string::npos);
    }
}

TEST(VCFCacheContigs, CheckedAgainstTheReference) {
    TempDir dir;
    std::string fa = dir.file("ref.fa");
    writeFile(fa, ">chr1\n" + std::string(1000, 'A') + "\n>chr2\n" + std::string(500, 'C') + "\n");
    // faidx writes the index next to the FASTA file before the reference is opened.
    ASSERT_EQ(run({"samtools", "faidx", fa}).status, 0);
    FastaReference ref;
    ref.open(fa.c_str());
    struct Case {
        const char* contigLines;
        // reportMissing turns a contig that the reference lacks into an error, and ok is the
        // return value expected from checkVcfContigs.
        bool reportMissing;
        bool ok;
        std::vector<std::string> messages;  // "%s" stands for the VCF path
    };
    // A contig without a length is not compared by size, and a reference contig that the VCF does
    // not list is accepted. When not one contig matches and reportMissing is false, the result is
    // a warning and still true. A header without contig lines passes silently.
    const std::vector<Case> cases = {
        {"##contig=<ID=chr1,length=1000>\n##contig=<ID=chr2>\n", true, true, {}},
        {"##contig=<ID=chr1,length=1000>\n##contig=<ID=chr3,length=5>\n", false, true, {}},
        {"##contig=<ID=chr1,length=1000>\n##contig=<ID=chr3,length=5>\n",
         true,
         false,
         {"Error: Contig chr3 from the vcf file %s is not present in the reference\n"}},
        {"##contig=<ID=chr1,length=999>\n##contig=<ID=chr2,length=500>\n",
         true,
         false,
         {"Error: Contig chr1 has a different size in the vcf file %s than in the reference\n"}},
        {"##contig=<ID=chrA,length=1>\n",
         false,
         true,
         {"Warning: Contigs in the vcf file %s do not match any contigs in the reference\n"}},
        {"", true, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contigLines);
        SmallVcf f(
            "c.vcf", "chr1\t10\t.\tA\tG\t.\t.\t.\n",
            std::string("##fileformat=VCFv4.2\n") + c.contigLines + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
        testing::internal::CaptureStderr();
        bool ok = checkVcfContigs(&ref, f.path.c_str(), c.reportMissing);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok);
        std::string expected;
        // m is a copy, so the table keeps its placeholder. Each message must contain %s, because
        // the result of find is used unchecked.
        for (std::string m : c.messages) expected += m.replace(m.find("%s"), 2, f.path);
        // Comparing all of stderr also shows that the cases without messages print nothing.
        EXPECT_EQ(err, expected);
    }
    // Without a reference there is nothing to compare with, and the result is true although the
    // file does not exist.
    EXPECT_TRUE(checkVcfContigs(nullptr, "/nonexistent.vcf", true));
}

}  // namespace

}  // namespace VCFCache_test
