/*
 * Checks the .idx index of VCF files by building it, saving it, loading it back and asking it for
 * regions. The tests feed a contig index with init, add per record and finish, hand it to the
 * LinearIndex, then save it beside the data file. The saved bytes are read by IdxFile, a parser of
 * its own, so that a mistake shared by save and load still shows. Query answers are compared with
 * a brute-force scan of the fixture's records and, where the program is used, with what picard
 * reads or writes. Other tests write the bytes by hand to reach old, damaged or out-of-range
 * files.
 */
#include "readdata/index/LinearIndex.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/index/IndexBytes.h"
#include "readdata/index/IndexTestSupport.h"
#include "readdata/vcf/VCFWriter.h"
#include "support/TestSupport.h"

namespace LinearIndex_test {

using namespace olvex::test;

namespace {

// A reader of the .idx layout, independent of the code under test.
struct IdxFile {
    // One contig record of a type 1 file. It holds nBins + 1 offsets: the start of each bin, then
    // the end of the last one, so bin i covers the bytes from offsets[i] to offsets[i + 1].
    struct Linear {
        std::string name;
        int32_t width = 0, nBins = 0, longest = 0, count = 0;
        std::vector<int64_t> offsets;
    };
    int32_t magic = 0, type = 0, version = 0, flags = 0;
    std::string path, md5;
    int64_t size = 0, timestamp = 0;
    std::vector<std::pair<std::string, std::string>> props;
    int32_t records = 0;
    std::vector<Linear> linear;      // type 1
    std::vector<int32_t> intervals;  // type 2: interval count per contig

    // Parses everything here, in the order of the layout. The members at and b are declared last,
    // but they are initialized before this body runs.
    explicit IdxFile(const std::string& bytes) : b(bytes) {
        // The comma operator runs these reads from left to right. As arguments of one call their
        // order would not be fixed and the fields could be swapped.
        magic = i32(), type = i32(), version = i32();
        path = str();
        size = i64(), timestamp = i64();
        md5 = str();
        flags = i32();
        for (int32_t n = i32(); n > 0; --n) {
            // The key is read into a variable first, so that the value read in the next statement
            // is sure to come after it.
            std::string k = str();
            props.emplace_back(k, str());
        }
        records = i32();
        for (int32_t i = 0; i < records; ++i) {
            std::string name = str();
            if (type == 1) {
                Linear l;
                l.name = name;
                l.width = i32(), l.nBins = i32(), l.longest = i32();
                // A field between the longest feature and the feature count is skipped without a
                // check. The read must stay, as it moves the position on to the count.
                i32();
                l.count = i32();
                for (int32_t j = 0; j <= l.nBins; ++j) l.offsets.push_back(i64());
                linear.push_back(l);
            } else {
                int32_t n = i32();
                intervals.push_back(n);
                // An interval takes 20 bytes: start and end of 4 bytes each, a file position of 8
                // and a size of 4. Only the number of intervals is kept, so the rest is jumped
                // over.
                at += (size_t)n * 20;
            }
        }
        // The parse must end exactly at the last byte. A wrong count or a field of another width
        // would leave bytes over or run past the end.
        EXPECT_EQ(at, b.size());
    }

private:
    // Reads one value in the machine's byte order. Past the end it records a test failure and
    // returns zero, since EXPECT does not stop the parse; the position moves on all the same.
    template <typename T>
    T get() {
        T v{};
        EXPECT_LE(at + sizeof(T), b.size());
        if (at + sizeof(T) <= b.size()) memcpy(&v, b.data() + at, sizeof(T));
        at += sizeof(T);
        return v;
    }
    int32_t i32() { return get<int32_t>(); }
    int64_t i64() { return get<int64_t>(); }
    // Strings end with a NUL byte, which is left out of the result and stepped over.
    std::string str() {
        size_t nul = b.find('\0', at);
        std::string s = b.substr(at, nul - at);
        at = nul + 1;
        return s;
    }
    // Refers to the caller's string, which the tests pass as a temporary. It is read only while
    // the constructor runs, so no method that uses it may be called later.
    const std::string& b;
    size_t at = 0;
};

// The fixture with a genotype column (sample "S", 0/1 everywhere), which
// picard's concordance tool needs.
VcfFixture withGenotypes(VcfFixture f) {
    // Both the header and each line end in a newline, so the new columns go in just before that
    // last character. The records' beg and end stay right, as POS and REF are not touched.
    f.header.insert(f.header.size() - 1, "\tFORMAT\tS");
    for (auto& r : f.records) r.line.insert(r.line.size() - 1, "\tGT\t0/1");
    return f;
}

// Picard queries `data` for the regions through the index beside it
// (GenotypeConcordance with USE_VCF_INDEX, the file as truth and call): the
// "CHROM POS REF ALT" of the records it reads back, and of the fixture's
// records overlapping any region, each once and in file order.
struct PicardAnswer {
    std::string got, want;
};
// Builds the wanted answer from the fixture and the got answer from picard's output VCF, both cut
// down to the same four columns so that they can be compared as text.
PicardAnswer picardQuery(const std::string& data, const VcfFixture& f, const std::vector<Region>& regions,
                         const std::string& workDir) {
    // Keeps the columns CHROM, POS, REF and ALT and drops ID: t2 ends POS, t3 ends ID and t5 ends
    // ALT. The line "chr1 5 . A G 50" with tabs between its columns becomes "chr1 5 A G".
    auto site = [](const std::string& line) {
        size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1),
               t5 = line.find('\t', line.find('\t', t3 + 1) + 1);
        return line.substr(0, t2) + line.substr(t3, t5 - t3) + "\n";
    };
    PicardAnswer a;
    // An interval list needs a sequence dictionary at its head. Its positions are 1-based with the
    // end included, so the region from 9 to 20, 0-based and half-open, is written as 10 and 20.
    std::string list = "@HD\tVN:1.6\n";
    for (const auto& c : f.contigs) list += "@SQ\tSN:" + c.name + "\tLN:" + std::to_string(c.length) + "\n";
    for (const Region& q : regions)
        list += q.contig + "\t" + std::to_string(q.beg + 1) + "\t" + std::to_string(q.end) + "\t+\t.\n";
    for (const auto& r : f.records)
        for (const Region& q : regions)
            if (r.contig == q.contig && r.beg < q.end && r.end > q.beg) {
                a.want += site(r.line);
                // A record under two overlapping regions is wanted once only, so the scan of the
                // regions stops at the first hit.
                break;
            }
    const std::string intervals = workDir + "/regions.interval_list", out = workDir + "/conc";
    writeFile(intervals, list);
    CommandResult p = run(picardTools({"GenotypeConcordance", "TRUTH_VCF=" + data, "CALL_VCF=" + data, "TRUTH_SAMPLE=S",
                                       "CALL_SAMPLE=S", "INTERVALS=" + intervals, "USE_VCF_INDEX=true",
                                       "OUTPUT_VCF=true", "O=" + out, "VERBOSITY=ERROR", "QUIET=true"}));
    EXPECT_EQ(p.status, 0) << "picard-tools GenotypeConcordance: " << p.err;
    // The output VCF is compressed, so it is unpacked to standard output before its records are
    // read.
    CommandResult z = run({"gzip", "-dc", out + ".genotype_concordance.vcf.gz"});
    EXPECT_EQ(z.status, 0) << "gzip: " << z.err;
    std::istringstream in(z.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') a.got += site(line);
    return a;
}

// Makes an empty index of the given type. The constructor takes the type from the environment, so
// it is overwritten here to keep the tests independent of VCF_INDEX_TYPE.
std::unique_ptr<LinearIndex> newIndex(int32_t type, GenomeIndex::Param param = {}) {
    auto idx = std::make_unique<LinearIndex>(param);
    idx->header.type = type;
    return idx;
}

// Loads the index of `data` into a fresh object; the standard error text
// goes to `err`.
std::unique_ptr<LinearIndex> loadIndex(const std::string& data, bool expectOk, std::string* err = nullptr) {
    auto idx = std::make_unique<LinearIndex>(GenomeIndex::Param());
    // The capture has to end before the EXPECT below, so that the text can be shown with a
    // failure. The object is returned even when the load failed, and callers that expect a failure
    // ignore it.
    testing::internal::CaptureStderr();
    bool ok = idx->load(data.c_str());
    std::string text = testing::internal::GetCapturedStderr();
    if (err) *err = text;
    EXPECT_EQ(ok, expectOk) << text;
    return idx;
}

TEST(LinearIndexDeathTest, IndexTypeComesFromTheEnvironmentOnce) {
    // The choice of type is made once per process. In this style the child starts the test program
    // anew instead of forking with the state of this one, so each case sees its own first choice.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* value;
        int type;
    };
    // Only "2" selects the interval tree. An unset variable, another number and a word all give
    // type 1.
    const Case cases[] = {{nullptr, 1}, {"0", 1}, {"1", 1}, {"2", 2}, {"3", 1}, {"two", 1}};
    for (const Case& c : cases) {
        // The exit code carries both types as two digits. A choice that holds gives 11 or 22,
        // which is type * 11; if the second object saw the changed variable, the code would be 12
        // or 21.
        EXPECT_EXIT(
            {
                if (c.value)
                    setenv("VCF_INDEX_TYPE", c.value, 1);
                else
                    unsetenv("VCF_INDEX_TYPE");
                LinearIndex first{GenomeIndex::Param()};
                setenv("VCF_INDEX_TYPE", c.type == 2 ? "1" : "2", 1);  // not seen any more
                LinearIndex second{GenomeIndex::Param()};
                exit(first.header.type * 10 + second.header.type);
            },
            testing::ExitedWithCode(c.type * 11), "")
            << (c.value ? c.value : "(unset)");
    }
}

// Checks the bin offsets of a single record placed far from the contig's start, then the range a
// query returns when a long feature could reach into it from an earlier bin.
TEST(LinearIndex, BinsStartAtTheFirstRecordAndQueriesLookBackByTheLongestFeature) {
    TempDir dir;
    std::string data = dir.file("a.vcf");
    writeFile(data, "");
    GenomeIndex::Param param;
    param.uncompacted = true;  // keep 8000-base bins
    auto idx = newIndex(1, param);
    auto* ci = idx->newContigIndex("c");
    // init takes the file position where the contig's first record starts, and the last argument
    // of add is the position just after the record. Here the one record fills bytes 100 to 150.
    ci->init(100);
    ci->add(20000, 20001, 150);
    ci->finish();
    idx->addContigIndex(ci);
    ASSERT_TRUE(idx->save(data.c_str()));
    IdxFile file(readFile(data + ".idx"));
    ASSERT_EQ(file.linear.size(), 1u);
    // Position 20000 lies in bin 2 (20000 / 8000), so there are three bins. The two empty ones
    // before it start at 100 like the record's own, and 150 closes the last.
    EXPECT_EQ(file.linear[0].nBins, 3);
    EXPECT_EQ(file.linear[0].offsets, (std::vector<int64_t>{100, 100, 100, 150}));

    // Records with a 5000-base feature first: a query at 100 starts in bin
    // 0, one at 20000 in bin 1 (15000 / 8000), one at 30000 in bin 3.
    auto idx2 = newIndex(1, param);
    auto* c2 = idx2->newContigIndex("c");
    c2->init(0);
    c2->add(100, 5100, 10);
    c2->add(9000, 9001, 20);
    c2->add(17000, 17001, 30);
    c2->add(25000, 25001, 40);
    c2->finish();  // positions: 0, 10, 20, 30, 40
    struct Q {
        uint32_t beg;
        Chunk chunk;
    };
    // Each chunk runs to 40, the end of the contig's data, whatever the query's end. The answer
    // for 100 thus also holds later records, and a reader has to filter the lines itself.
    for (Q q : {Q{100, {0, 40}}, Q{20000, {10, 40}}, Q{30000, {30, 40}}}) {
        std::vector<Chunk> chunks;
        ASSERT_TRUE(c2->query(q.beg, q.beg + 1, &chunks));
        EXPECT_EQ(chunks, std::vector<Chunk>{q.chunk}) << q.beg;
    }
    std::vector<Chunk> none;
    // Even after looking back 5000 bases the query starts at 195000, in bin 24, while the records
    // fill only bins 0 to 3. The answer is false and the vector stays empty.
    EXPECT_FALSE(c2->query(200000, 200001, &none));
    EXPECT_TRUE(none.empty());
    // The contig index was never handed over with addContigIndex, so the test still has to delete
    // it.
    delete c2;
}

// Offsets of a contig whose records lie in many bins, so that the save-time
// bin merging has something to merge.
void addSpreadRecords(GenomeIndex::ContigIndex* ci) {
    ci->init(0);
    // Record k starts at base k * 5000 and fills the 40 bytes from k * 40. The last one starts at
    // 1995000, in bin 249 of 8000 bases, and ends at byte 16000.
    for (uint32_t k = 0; k < 400; ++k) ci->add(k * 5000, k * 5000 + 1, (k + 1) * 40);
    ci->finish();
}

TEST(LinearIndex, BinMergingAtSaveFollowsTheParam) {
    TempDir dir;
    std::string data = dir.file("a.vcf");
    writeFile(data, std::string(16000, 'x'));  // as long as the records the index points into
    struct Case {
        bool wide, uncompacted;
        int32_t width;  // of the saved bins
    };
    // 250 bins of 8000 bases, 40 bytes per 1.6 records: the threshold of 100
    // merges 40 bins (100 * 16000 / (80 * 400) = 50 -> floor).
    const Case cases[] = {{false, false, 8000 * 50}, {false, true, 8000}, {true, false, 128000}};
    for (const Case& c : cases) {
        GenomeIndex::Param param;
        param.wideBins = c.wide;
        param.uncompacted = c.uncompacted;
        auto idx = newIndex(1, param);
        auto* ci = idx->newContigIndex("c");
        addSpreadRecords(ci);
        idx->addContigIndex(ci);
        ASSERT_TRUE(idx->save(data.c_str()));
        IdxFile file(readFile(data + ".idx"));
        ASSERT_EQ(file.linear.size(), 1u);
        // With the default settings 50 bins become one of 400000 bases. The uncompacted setting
        // keeps 8000, and the wide setting gives 128000.
        EXPECT_EQ(file.linear[0].width, c.width);
        EXPECT_EQ(file.linear[0].offsets.back(), 16000);
        // Whatever the bins, every query still reaches its records.
        auto loaded = loadIndex(data, true);
        auto* lc = loaded->getContigIndex("c");
        ASSERT_TRUE(lc);
        for (uint32_t k = 0; k < 400; k += 37) {
            std::vector<Chunk> chunks;
            ASSERT_TRUE(lc->query(k * 5000, k * 5000 + 1, &chunks));
            // A merged bin may start before the record asked for, but must not start after it.
            // Record 37 starts at base 185000 and byte 1480; in bins of 400000 bases it falls in
            // the first one, which starts at byte 0.
            EXPECT_LE(chunks[0].first, (int64_t)k * 40);
            EXPECT_EQ(chunks[0].second, 16000);
        }
    }
}

// Checks the number of intervals around the limit of 600, then queries on both sides of the border
// between two intervals.
TEST(LinearIndex, IntervalTreeHoldsSixHundredRecordsPerInterval) {
    TempDir dir;
    std::string data = dir.file("a.vcf");
    writeFile(data, std::string(1200 * 7, 'x'));  // as long as the records the index points into
    for (int n : {600, 601, 1200}) {
        auto idx = newIndex(2);
        auto* ci = idx->newContigIndex("c");
        ci->init(0);
        for (int k = 0; k < n; ++k) ci->add(k * 10, k * 10 + 5, (k + 1) * 7);
        ci->finish();
        idx->addContigIndex(ci);
        ASSERT_TRUE(idx->save(data.c_str()));
        IdxFile file(readFile(data + ".idx"));
        EXPECT_EQ(file.type, 2);
        // The division rounds up: 600 records give 1199 / 600 = 1 interval, 601 give 1200 / 600 =
        // 2, and 1200 give 1799 / 600 = 2.
        EXPECT_EQ(file.intervals, std::vector<int32_t>{(n + 599) / 600}) << n;
    }
    // Each round of the loop saved over the same file, so this loads the index of the last one,
    // with 1200 records in two intervals.
    auto loaded = loadIndex(data, true);
    auto* ci = loaded->getContigIndex("c");
    ASSERT_TRUE(ci);
    std::vector<Chunk> chunks;
    EXPECT_FALSE(ci->query(20000, 30000, &chunks));  // beyond every interval
    EXPECT_TRUE(chunks.empty());
    ASSERT_TRUE(ci->query(5994, 6001, &chunks));  // records 599 and 600
    // Record 599 covers 5990 to 5995 and record 600 covers 6000 to 6005, so the query meets both
    // intervals. Their byte ranges touch at 4200 and come back as one chunk.
    EXPECT_EQ(chunks, (std::vector<Chunk>{{0, 1200 * 7}}));
    chunks.clear();
    ASSERT_TRUE(ci->query(6001, 6002, &chunks));  // record 600 only
    // The first interval ends at base 5995, so only the second is returned, whole: bytes 4200 to
    // 8400, although a single record was asked for.
    EXPECT_EQ(chunks, (std::vector<Chunk>{{600 * 7, 1200 * 7}}));
}

// Takes one random fixture through both index types and compares three answers: the loaded index,
// the brute-force scan and picard. The contig chrE has a length but no records, to cover a contig
// without an index of its own.
TEST(LinearIndex, BothKindsAnswerQueriesAfterSaveAndLoad) {
    ASSERT_TRUE(requireProgram("picard-tools"));
    ASSERT_TRUE(requireProgram("gzip"));
    VcfFixture f =
        withGenotypes(makeVcf(11, {{"chr1", 3000000, 2500}, {"chr2", 40000000, 600}, {"chrE", 5000, 0}}, 8, 30000));
    std::vector<Region> regions = randomRegions(12, f, 300);
    // Picard gets the regions up to 300 kb, so that its answer is not the
    // whole file (about a fifth of it).
    std::vector<Region> narrow;
    for (const Region& q : regions)
        if (q.end - q.beg <= 300000 && narrow.size() < 60) narrow.push_back(q);
    for (int type : {1, 2}) {
        TempDir dir;
        std::string data = dir.file("x.vcf");
        std::string saved;
        {
            auto idx = newIndex(type);
            idx->setContigs(contigList(f));
            std::unique_ptr<IOHandle> out(openIOHandle(data.c_str(), "w"));
            ASSERT_TRUE(out);
            ASSERT_EQ(out->write(f.header.data(), f.header.size()), (ssize_t)f.header.size());
            writeRecords(out.get(), f, 0, f.records.size(), *idx);
            // The data file has to be complete before save, because save stores its size and time
            // in the header and load compares them with the file.
            ASSERT_EQ(out->close(), 0);
            ASSERT_TRUE(idx->save(data.c_str()));
            // These bytes are kept to compare with the file that the loaded index saves later.
            saved = readFile(data + ".idx");
        }
        auto idx = loadIndex(data, true);
        EXPECT_EQ(idx->header.type, type);
        EXPECT_EQ(idx->header.path, data);
        EXPECT_EQ(idx->header.fileSize, (int64_t)readFile(data).size());
        ASSERT_EQ(idx->contigs.size(), 3u);
        EXPECT_STREQ(idx->contigs[1].name, "chr2");
        EXPECT_EQ(idx->contigs[1].length, 40000000);
        // A contig without records is in the contig list but has no contig index. queryLines takes
        // the null as an empty answer, which is what the scan gives too.
        EXPECT_EQ(idx->getContigIndex("chrE"), nullptr);
        // The total is checked for type 1 only: its contig records carry a feature count, while
        // those of type 2 hold just the intervals.
        if (type == 1) {
            EXPECT_EQ(idx->total, (int32_t)f.records.size());
        }
        for (const Region& q : regions)
            EXPECT_EQ(queryLines(*idx, data, q), expectedLines(f, q)) << type << " " << q.text();
        // The index as another reader uses it.
        PicardAnswer picard = picardQuery(data, f, narrow, dir.path());
        // Makes sure that the regions hold enough records, so that two nearly empty answers cannot
        // pass as a match.
        EXPECT_GT(std::count(picard.want.begin(), picard.want.end(), '\n'), 300);
        EXPECT_EQ(picard.got, picard.want) << type;
        // Loading and saving again reproduces the file.
        ASSERT_TRUE(idx->save(data.c_str()));
        EXPECT_EQ(readFile(data + ".idx"), saved) << type;
    }
}

TEST(LinearIndex, JoinedPartsKeepTheirRecords) {
    // Two shard parts of one contig and one of the next, joined as a writer
    // joins parts: plain parts appended byte for byte (empty block map, the
    // offsets shift), BGZF parts block by block (offsets through the map).
    VcfFixture f = makeVcf(21, {{"chr1", 2000000, 1500}, {"chr2", 900000, 400}}, 10, 20000);
    // chr1 has 1500 records, so the second split falls on the change of contig. The parts hold
    // records 0 to 699, 700 to 1499 and 1500 to 1899, each from a single contig.
    size_t split1 = 700, split2 = 1500;
    std::vector<Region> regions = randomRegions(22, f, 200);
    for (std::string suffix : {".vcf", ".vcf.gz"}) {
        for (int type : {1, 2}) {
            TempDir dir;
            std::string data = dir.file("joined" + suffix);
            auto idx = newIndex(type);
            idx->setContigs(contigList(f));
            std::unique_ptr<IOHandle> out(openIOHandle(data.c_str(), "w"));
            ASSERT_TRUE(out);
            ASSERT_EQ(out->write(f.header.data(), f.header.size()), (ssize_t)f.header.size());
            // The index of the contig being joined. It stays open across the parts of that contig
            // and is finished and handed over only when the next contig begins, or after the loop.
            GenomeIndex::ContigIndex* current = nullptr;
            size_t bounds[] = {0, split1, split2, f.records.size()};
            for (int p = 0; p < 3; ++p) {
                std::string part = dir.file("part" + std::to_string(p) + suffix);
                std::vector<GenomeIndex::ContigIndex*> partIndexes;
                long partEnd;
                {
                    std::unique_ptr<IOHandle> po(openIOHandle(part.c_str(), "w"));
                    // The contig indexes go into partIndexes and not into idx, since their offsets
                    // count from the start of the part file.
                    writeRecords(po.get(), f, bounds[p], bounds[p + 1], *idx, &partIndexes);
                    // Taken before the close: the position after the last record, up to which the
                    // part is copied below.
                    partEnd = po->seek(0, SEEK_CUR);
                    ASSERT_EQ(po->close(), 0);
                }
                ASSERT_EQ(partIndexes.size(), 1u);
                // The part's index was not handed to idx, so it is owned here and freed at the end
                // of the round.
                std::unique_ptr<GenomeIndex::ContigIndex> pci(partIndexes[0]);
                if (!current || current->name != pci->name) {
                    if (current) {
                        current->finish();
                        idx->addContigIndex(current);
                    }
                    current = idx->newContigIndex(pci->name.c_str());
                    // The contig starts at the output's present position, so init has to come
                    // before the part is copied.
                    current->init(out->seek(0, SEEK_CUR));
                }
                std::unique_ptr<IOHandle> in(openIOHandle(part.c_str(), "r"));
                BlockMap map;
                ASSERT_EQ(out->copy(in.get(), 0, partEnd, &map), 0);
                EXPECT_EQ(map.empty(), suffix == ".vcf");
                // Comes after the copy, which fills the map that turns the part's offsets into
                // those of the joined file.
                current->add(*pci, map);
            }
            // The loop closes a contig only when another one follows, so the last is closed here.
            current->finish();
            idx->addContigIndex(current);
            ASSERT_EQ(out->close(), 0);
            ASSERT_TRUE(idx->save(data.c_str()));
            auto loaded = loadIndex(data, true);
            if (type == 1) {
                EXPECT_EQ(loaded->total, (int32_t)f.records.size());
            }
            for (const Region& q : regions)
                EXPECT_EQ(queryLines(*loaded, data, q), expectedLines(f, q)) << suffix << type << " " << q.text();
        }
    }
}

TEST(LinearIndex, PartialFilesOfDifferentBinWidthsJoin) {
    // Each partial file is saved with its own bins merged to fit its
    // density; joining them goes to the wider bins and loses no record.
    // Dense records in the first half (bins merged by 25 at save), sparse
    // ones in the second (merged by 100).
    VcfFixture f;
    f.header =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2000000>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    f.contigs = {{"chr1", 2000000, 0}};
    // The positions run from 1 to 997501 in steps of 2500, which makes 400 records, then from
    // 1000001 to 1950001 in steps of 50000, which makes 20. The second bound below, 400, is the
    // border between the two.
    for (uint32_t pos = 1; pos < 2000000; pos += pos < 1000000 ? 2500 : 50000) {
        char line[64];
        // The position is padded to seven digits so that every line has the same length. The bytes
        // per bin, and with them the merging, then depend on the spacing of the records alone.
        snprintf(line, sizeof line, "chr1\t%07u\t.\tA\tG\t50\t.\t.\n", pos);
        f.records.push_back({"chr1", pos - 1, pos, line});
    }
    std::vector<Region> regions = randomRegions(25, f, 200);
    TempDir dir;
    size_t bounds[] = {0, 400, f.records.size()};
    std::vector<int32_t> widths;
    VCFWriter joined("join", GenomeIndex::Param());
    joined.open(dir.file("joined.vcf").c_str());
    for (int p = 0; p < 2; ++p) {
        std::string part = dir.file("part" + std::to_string(p) + ".vcf");
        // The type is not set here, unlike in newIndex, so the widths below hold only when the
        // environment leaves type 1 in force.
        std::unique_ptr<GenomeIndex> idx(openGenomeIndex(part.c_str(), GenomeIndex::Param()));
        idx->setContigs(contigList(f));
        std::unique_ptr<IOHandle> out(openIOHandle(part.c_str(), "w"));
        ASSERT_TRUE(out);
        ASSERT_EQ(out->write(f.header.data(), f.header.size()), (ssize_t)f.header.size());
        writeRecords(out.get(), f, bounds[p], bounds[p + 1], *idx);
        ASSERT_EQ(out->close(), 0);
        ASSERT_TRUE(idx->save(part.c_str()));
        IdxFile file(readFile(part + ".idx"));
        ASSERT_EQ(file.linear.size(), 1u);
        widths.push_back(file.linear[0].width);
        // The part is closed and its index saved before it is merged, and the parts go in by
        // position, so the joined records stay sorted.
        joined.merge(part.c_str());
    }
    EXPECT_EQ(widths, (std::vector<int32_t>{8000 * 25, 8000 * 100}));
    joined.close();
    std::string data = dir.file("joined.vcf");
    // Each part carries the header, but the joined file must have it once, followed by the records
    // of both parts.
    EXPECT_EQ(
        readFile(data), f.header + [&] {
            std::string all;
            for (const auto& r : f.records) all += r.line;
            return all;
        }());
    auto loaded = loadIndex(data, true);
    EXPECT_EQ(loaded->total, (int32_t)f.records.size());
    for (const Region& q : regions) EXPECT_EQ(queryLines(*loaded, data, q), expectedLines(f, q)) << q.text();
}

// Checks how the data file's size and time, as stored at save, decide whether a later load passes,
// warns or fails.
TEST(LinearIndex, HeaderChecksOnLoad) {
    TempDir dir;
    std::string data = dir.file("a.vcf");
    auto build = [&](const std::string& path) {
        auto idx = newIndex(1);
        auto* ci = idx->newContigIndex("c");
        ci->init(0);
        ci->add(10, 11, 20);
        ci->finish();
        idx->addContigIndex(ci);
        ASSERT_TRUE(idx->save(path.c_str()));
    };

    // No data file at save: size and time unknown, and nothing checked later.
    build(data);
    IdxFile missing(readFile(data + ".idx"));
    EXPECT_EQ(missing.size, LinearIndex::kUnknown);
    EXPECT_EQ(missing.timestamp, LinearIndex::kUnknown);
    // The data file appears only after the save. The stored size and time are unknown, so there is
    // nothing to hold against it and the load passes.
    writeFile(data, std::string(20, 'x'));
    loadIndex(data, true);

    // With a data file: size mismatch fails, a newer data file warns.
    build(data);
    IdxFile known(readFile(data + ".idx"));
    EXPECT_EQ(known.size, 20);
    EXPECT_NE(known.timestamp, LinearIndex::kUnknown);
    std::string err;
    loadIndex(data, true, &err);
    EXPECT_EQ(err, "");
    // The stored time is in milliseconds and utimes takes seconds. The 100 seconds added are far
    // more than the part of a second lost in the division.
    struct timeval later[2] = {{known.timestamp / 1000 + 100, 0}, {known.timestamp / 1000 + 100, 0}};
    ASSERT_EQ(utimes(data.c_str(), later), 0);
    loadIndex(data, true, &err);
    EXPECT_NE(err.find("Warning: outdated index file " + data + ".idx"), std::string::npos) << err;
    // One byte more than the stored size of 20. A differing size fails the load, while a later
    // time alone gives just a warning.
    writeFile(data, std::string(21, 'x'));
    loadIndex(data, false, &err);
    EXPECT_NE(err.find("File size mismatch in index header " + data + ".idx"), std::string::npos) << err;
}

TEST(LinearIndex, OldDictionaryFilesLoadAndSaveAsVersionThree) {
    TempDir dir;
    std::string data = dir.file("old.vcf");
    genome_index_bytes::ByteWriter w;
    w.put<int32_t>(LinearIndex::kMagic);
    w.put<int32_t>(1);
    w.put<int32_t>(2);
    w.putString("old.vcf");
    w.put<int64_t>(LinearIndex::kUnknown);
    w.put<int64_t>(LinearIndex::kUnknown);
    w.putString("");
    // In this older form the entries after the flags are names with 32-bit lengths, not pairs of
    // strings.
    w.put<int32_t>(0x8000);
    w.put<int32_t>(2);  // dictionary
    w.putString("c1");
    w.put<int32_t>(5000);
    w.putString("c2");
    w.put<int32_t>(7000);
    w.put<int32_t>(1);  // one contig record
    w.putString("c2");
    w.put<int32_t>(8000);
    w.put<int32_t>(0);  // nBins
    w.put<int32_t>(1);
    w.put<int32_t>(0);
    w.put<int32_t>(1);
    w.put<int64_t>(0);
    w.put<int64_t>(40);
    writeFile(data + ".idx", w.bytes);

    auto idx = loadIndex(data, true);
    ASSERT_EQ(idx->contigs.size(), 2u);
    EXPECT_STREQ(idx->contigs[0].name, "c1");
    EXPECT_EQ(idx->contigs[0].length, 5000);
    EXPECT_EQ(idx->getContigIndex("c1"), nullptr);
    ASSERT_NE(idx->getContigIndex("c2"), nullptr);
    EXPECT_EQ(idx->total, 1);
    ASSERT_TRUE(idx->save(data.c_str()));
    IdxFile file(readFile(data + ".idx"));
    // Saving does not keep the old form: the flags become 0 and the lengths turn into text
    // properties with the prefix DICT: in their keys.
    EXPECT_EQ(file.version, 3);
    EXPECT_EQ(file.flags, 0);
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(file.props, (std::vector<P>{{"DICT:c1", "5000"}, {"DICT:c2", "7000"}}));
    EXPECT_EQ(file.records, 1);
}

TEST(LinearIndex, MalformedFilesFailTheLoad) {
    TempDir dir;
    std::string data = dir.file("a.vcf");
    auto idx = newIndex(1);
    for (const char* name : {"c1", "c2"}) {
        auto* ci = idx->newContigIndex(name);
        ci->init(0);
        ci->add(10, 11, 20);
        ci->finish();
        idx->addContigIndex(ci);
    }
    // No data file is ever written in this test, so the header holds an unknown size and the
    // failures below come from the index's own bytes.
    ASSERT_TRUE(idx->save(data.c_str()));
    const std::string good = readFile(data + ".idx");
    std::string err;

    // Cut anywhere: never a success, never a crash.
    for (size_t cut = 0; cut < good.size(); cut += 3) {
        writeFile(data + ".idx", good.substr(0, cut));
        loadIndex(data, false, &err);
        EXPECT_NE(err.find("file truncated"), std::string::npos) << cut << ": " << err;
    }

    std::string badMagic = good;
    badMagic[0] = 'X';
    writeFile(data + ".idx", badMagic);
    loadIndex(data, false, &err);
    EXPECT_NE(err.find("File " + data + ".idx is not an index file"), std::string::npos) << err;

    // The second contig record renamed to the first: one contig twice.
    std::string twice = good;
    // The length of 3 keeps the NUL in the searched text, which a plain literal would lose, and
    // rfind picks the last match, the name that opens the second contig record.
    size_t second = twice.rfind(std::string("c2\0", 3));
    ASSERT_NE(second, std::string::npos);
    // Changing one character keeps the file's length and all its other fields as they were, so the
    // repeated name is the only thing wrong.
    twice[second + 1] = '1';
    writeFile(data + ".idx", twice);
    loadIndex(data, false, &err);
    EXPECT_NE(err.find("Failed to load indices from index file " + data + ".idx"), std::string::npos) << err;

    ASSERT_EQ(unlink((data + ".idx").c_str()), 0);
    loadIndex(data, false, &err);
    EXPECT_NE(err.find("Failed to open index file " + data + ".idx"), std::string::npos) << err;
}

// Numbers of an .idx out of the range their meaning gives fail the load
// naming the file: a dictionary length read in part, a negative count,
// bins that go backwards, intervals that end before they start. Each file:
// one contig c1 of 60 data bytes, with the length and the record given by
// the row.
TEST(LinearIndex, NumbersOutOfTheirRangeFailTheLoad) {
    using genome_index_bytes::ByteWriter;
    // One hand-written file: the fields that vary between the cases, and the error text that the
    // load must report.
    struct Row {
        const char* what;
        int32_t type;
        int32_t propertyCount;
        const char* length;
        std::function<void(ByteWriter&)> record;  // after the contig's name
        const char* error;                        // null: loads
    };
    // Returns a function that writes a type 1 record in the order IdxFile reads it. It captures by
    // value because it runs after this call has returned. The offsets 10, 30 and 60 give two bins,
    // one less than the number of offsets.
    auto linear = [](int32_t width, int32_t longest, int32_t features, std::vector<int64_t> offsets) {
        return [=](ByteWriter& w) {
            w.put<int32_t>(width);
            w.put<int32_t>(int32_t(offsets.size()) - 1);
            w.put<int32_t>(longest);
            w.put<int32_t>(0);
            w.put<int32_t>(features);
            for (int64_t o : offsets) w.put<int64_t>(o);
        };
    };
    // Writes a type 2 record with a single interval. With a begin of 10 and a size of 50 it ends
    // at byte 60, the length of the data file.
    auto tree = [](int32_t start, int32_t end, int64_t begin, int32_t size) {
        return [=](ByteWriter& w) {
            w.put<int32_t>(1);
            w.put<int32_t>(start);
            w.put<int32_t>(end);
            w.put<int64_t>(begin);
            w.put<int32_t>(size);
        };
    };
    const std::string header = "Failed to load header from index file ";
    const std::string indices = "Failed to load indices from index file ";
    // The rows that load sit at the edges of the valid range. A length of 4294967295, the largest
    // 32-bit value, is accepted as unknown, while 4294967296 is one too many. An interval may
    // start at 1 but not at 0.
    const std::vector<Row> rows = {
        {"a linear index that fits", 1, 1, "5000", linear(8000, 3, 2, {10, 30, 60}), nullptr},
        {"an unknown length", 1, 1, "4294967295", linear(8000, 3, 2, {10, 60}), nullptr},
        {"an interval that fits", 2, 1, "5000", tree(1, 10, 10, 50), nullptr},
        {"a length with an exponent", 1, 1, "5e3", linear(8000, 3, 2, {10, 60}), "invalid length 5e3 of contig c1"},
        {"a length with a tail", 1, 1, "5000x", linear(8000, 3, 2, {10, 60}), "invalid length 5000x of contig c1"},
        {"a negative length", 1, 1, "-5", linear(8000, 3, 2, {10, 60}), "invalid length -5 of contig c1"},
        {"a length past 32 bits", 1, 1, "4294967296", linear(8000, 3, 2, {10, 60}),
         "invalid length 4294967296 of contig c1"},
        {"a negative property count", 1, -1, "5000", linear(8000, 3, 2, {10, 60}), "negative count"},
        {"a negative longest feature", 1, 1, "5000", linear(8000, -3, 2, {10, 60}), "file truncated or corrupt"},
        {"a negative feature count", 1, 1, "5000", linear(8000, 3, -2, {10, 60}), "file truncated or corrupt"},
        {"bins that go backwards", 1, 1, "5000", linear(8000, 3, 2, {30, 10, 60}), "file truncated or corrupt"},
        {"a negative offset", 1, 1, "5000", linear(8000, 3, 2, {-10, 60}), "file truncated or corrupt"},
        {"an interval from 0", 2, 1, "5000", tree(0, 10, 10, 50), "file truncated or corrupt"},
        {"an interval ending before it starts", 2, 1, "5000", tree(20, 10, 10, 50), "file truncated or corrupt"},
        {"an interval of negative size", 2, 1, "5000", tree(1, 10, 10, -5), "file truncated or corrupt"},
    };
    TempDir dir;
    const std::string data = dir.file("a.vcf");
    writeFile(data, std::string(60, 'x'));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ByteWriter w;
        w.put<int32_t>(LinearIndex::kMagic);
        w.put<int32_t>(row.type);
        w.put<int32_t>(3);
        w.putString("a.vcf");
        w.put<int64_t>(LinearIndex::kUnknown);  // nothing but the offsets tells the data's size
        w.put<int64_t>(LinearIndex::kUnknown);
        w.putString("");
        w.put<int32_t>(0);
        // With the count of -1 the property's bytes still follow, so the count itself is the only
        // thing wrong in that row.
        w.put<int32_t>(row.propertyCount);
        w.putString("DICT:c1");
        w.putString(row.length);
        w.put<int32_t>(1);
        w.putString("c1");
        row.record(w);
        writeFile(data + ".idx", w.bytes);
        std::string err;
        auto idx = loadIndex(data, row.error == nullptr, &err);
        if (row.error) {
            // Errors in the lengths or the property count arise while the header is read, the
            // others while the contig records are. The choice goes by the error text, so a new
            // row's text has to fit this rule.
            const std::string first =
                std::string(row.error).find("length") != std::string::npos || std::string(row.error) == "negative count"
                    ? header
                    : indices;
            EXPECT_NE(err.find(first + data + ".idx: " + row.error), std::string::npos) << err;
        } else {
            ASSERT_EQ(idx->contigs.size(), 1u);
            // An unknown length is held as -1 in the signed field.
            EXPECT_EQ(idx->contigs[0].length, std::string(row.length) == "5000" ? 5000 : -1);
        }
    }
}

// Goes the other way round: picard sorts the fixture and writes the index, and the code here must
// answer from it.
TEST(LinearIndex, LoadsWhatPicardWrites) {
    ASSERT_TRUE(requireProgram("picard-tools"));
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    std::string dict = dir.file("ref.dict");
    // SortVcf orders the records by this dictionary, so the fixture's contigs must be in it and in
    // the same order for the comparison below to hold.
    auto d = run({"samtools", "dict", "-o", dict, dataPath("sim/ref.fa")});
    ASSERT_EQ(d.status, 0) << d.err;
    VcfFixture f = makeVcf(31, {{"chr1", 220000, 1500}, {"chr2", 150000, 800}, {"chr3", 60000, 300}}, 15, 5000);
    std::string in = dir.file("in.vcf");
    std::string text = f.header;
    for (const auto& r : f.records) text += r.line;
    writeFile(in, text);
    std::string data = dir.file("sorted.vcf");
    auto p = run(picardTools({"SortVcf", "I=" + in, "O=" + data, "SEQUENCE_DICTIONARY=" + dict, "CREATE_INDEX=true",
                              "VERBOSITY=ERROR", "QUIET=true"}));
    ASSERT_EQ(p.status, 0) << p.err;

    // Picard rewrites the header; its records must be ours, unchanged.
    std::string out = readFile(data);
    // Gathers the lines that are not header lines. Each step goes to the byte after the next
    // newline.
    std::string records;
    for (size_t at = 0; at < out.size();) {
        size_t nl = out.find('\n', at);
        if (out[at] != '#') records += out.substr(at, nl + 1 - at);
        at = nl + 1;
    }
    std::string expected;
    for (const auto& r : f.records) expected += r.line;
    // Has to stop the test on a difference: the expected answers below are built from the
    // fixture's lines, so they fit picard's file only if its records are the same byte for byte.
    ASSERT_EQ(records, expected);

    // Picard chooses the index kind itself (an interval tree for this data);
    // what it wrote answers here, and so does the same index saved again.
    std::vector<Region> regions = randomRegions(32, f, 300);
    auto idx = loadIndex(data, true);
    EXPECT_EQ(idx->contigs.size(), 3u);
    for (const Region& q : regions) EXPECT_EQ(queryLines(*idx, data, q), expectedLines(f, q)) << q.text();
    // Overwrites picard's index with one saved from the loaded object. The type must stay the one
    // picard chose and the answers must not change.
    ASSERT_TRUE(idx->save(data.c_str()));
    auto again = loadIndex(data, true);
    EXPECT_EQ(again->header.type, idx->header.type);
    for (const Region& q : regions) EXPECT_EQ(queryLines(*again, data, q), expectedLines(f, q)) << q.text();
}

}  // namespace

}  // namespace LinearIndex_test
