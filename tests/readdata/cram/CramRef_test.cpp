// The reference-piece cache: hits, contig ends, purges, releases and its
// statistics line; and the M5 digests and UR paths it gives headers, held
// against samtools dict and samtools quickcheck.
#include "readdata/cram/CramRef.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "readdata/FastaReference.h"
#include "readdata/cram/container/cram_digests.h"
#include "readdata/cram/container/cram_file.h"
#include "readdata/cram/container/hdr_model.h"
#include "support/TestSupport.h"

namespace CramRef_test {

using namespace olvex::test;

namespace {

// A FASTA of contigs c0, c1, ... with the given lengths (random bases, some
// lower case), indexed by samtools.
std::string makeFasta(const TempDir& dir, const std::string& name, const std::vector<int>& lengths) {
    std::mt19937 rng(3);
    std::string fa;
    for (size_t i = 0; i < lengths.size(); ++i) {
        fa += ">c" + std::to_string(i) + "\n";
        for (int k = 0; k < lengths[i]; ++k) {
            fa += "ACGTacgtN"[rng() % 9];
            if (k % 70 == 69 || k + 1 == lengths[i]) fa += "\n";
        }
    }
    const std::string path = dir.file(name);
    writeFile(path, fa);
    runOk({"samtools", "faidx", path});
    return path;
}

struct SettingsGuard {
    CramRef::Settings saved = CramRef::settings();
    ~SettingsGuard() { CramRef::settings() = saved; }
};

}  // namespace

// One table of cache behaviours, each case a script of gets and releases
// on a fresh cache over contigs of 50000 and 300 bases.
TEST(CramRef, CacheCases) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    FastaReference fasta;
    fasta.open(makeFasta(dir, "ref.fa", {50000, 300}).c_str());
    std::string c0(50000, 0);
    ASSERT_EQ(fasta.fetch("c0", 0, 50000, c0.data()), 50000);
    SettingsGuard guard;
    CramRef::settings() = CramRef::Settings{};

    struct Case {
        const char* name;
        std::function<void(CramRef&)> script;
    };
    const Case cases[] = {
        {"a request inside an earlier piece is a hit on it",
         [&](CramRef& r) {
             int64_t got = 0;
             char* a = r.get("c0", 100, 200, &got);
             EXPECT_EQ(got, 16384) << "at least cram_ref_cache_len_min bases are read";
             char* b = r.get("c0", 150, 180, &got);
             EXPECT_EQ(b, a + 50);
             EXPECT_EQ(got, 16384 - 50);
             EXPECT_EQ(std::string(b, 30), c0.substr(150, 30));
             EXPECT_EQ(r.counts().reads, 1);
             EXPECT_EQ(r.counts().gets, 2);
             r.release(a);
             r.release(b);
         }},
        {"a request past a contig's end reads only up to it",
         [&](CramRef& r) {
             int64_t got = 0;
             char* a = r.get("c1", 250, 400, &got);
             ASSERT_NE(a, nullptr);
             EXPECT_EQ(got, 50);
             EXPECT_EQ(r.counts().readsLength, 50);
             EXPECT_EQ(r.get("c1", 300, 310, &got), nullptr) << "nothing lies at or after the end";
             EXPECT_EQ(got, 0);
             r.release(a);
         }},
        {"a whole contig is freed once nobody uses it",
         [&](CramRef& r) {
             char* a = r.get("c1", 0, 300);
             EXPECT_EQ(r.counts().pieces, 1);
             r.release(a);
             EXPECT_EQ(r.counts().pieces, 0);
             EXPECT_EQ(r.counts().cachedLength, 0);
         }},
        {"with default limits a miss frees every piece not in use",
         [&](CramRef& r) {
             char* held = r.get("c0", 0, 10);
             char* a = r.get("c0", 20000, 20010);
             r.release(a);
             EXPECT_EQ(r.counts().pieces, 2);
             char* b = r.get("c0", 40000, 40010);
             EXPECT_EQ(r.counts().pieces, 2) << "the unused piece went, the held one stayed";
             EXPECT_EQ(r.counts().purges, 1);
             r.release(b);
             r.release(held);
         }},
        {"a release that leaves 17 pieces purges; a purge frees no piece in use",
         [&](CramRef& r) {
             CramRef::settings().totalLenMax = 1L << 40;
             CramRef::settings().lenMin = 10;
             std::vector<char*> held;
             for (int i = 0; i < 17; ++i) held.push_back(r.get("c0", 100 * i, 100 * i + 10));
             EXPECT_EQ(r.counts().pieces, 17);
             r.release(held.back());
             held.pop_back();
             EXPECT_EQ(r.counts().pieces, 16);
             EXPECT_EQ(r.counts().purges, 1);
             held.push_back(r.get("c0", 5000, 5010));
             held.push_back(r.get("c0", 6000, 6010));
             EXPECT_EQ(r.counts().pieces, 18);
             EXPECT_EQ(r.counts().purges, 1);
             for (char* p : held) r.release(p);
             EXPECT_EQ(r.counts().pieces, 16);
             CramRef::settings() = CramRef::Settings{};
         }},
        {"an address served twice is released twice, a third time fails",
         [&](CramRef& r) {
             char* a = r.get("c0", 10, 20);
             char* b = r.get("c0", 10, 20);
             ASSERT_EQ(a, b);
             r.release(a);
             r.release(a);
             char text[64];
             snprintf(text, sizeof text, "%p", static_cast<void*>(a));
             EXPECT_EQ(failureOf([&] { r.release(a); }),
                       "Error: CramRef: Try to release unknown ref ptr " + std::string(text) + "\n");
         }},
        {"an unknown contig and a missing reference throw their messages",
         [&](CramRef& r) {
             EXPECT_EQ(failureOf([&] { r.get("chrZ", 0, 10); }), "Error: CramRef: Unknow reference chrZ\n");
             CramRef none(nullptr);
             EXPECT_EQ(failureOf([&] { none.get("c0", 0, 10); }), "Error: CramRef: Missing reference\n");
             EXPECT_EQ(failureOf([&] { cramref_fetch(nullptr, "c0", 1, 10); }), "Error: CramRef: missing reference");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CramRef r(&fasta);
        c.script(r);
    }
}

// The registry shares one cache per reference object until it is removed,
// explicitly or by destroying the reference object; destroyed caches add
// their counts to the "CramRef stat:" line of their path.
TEST(CramRef, RegistryAndStatisticsLine) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    const std::string path = makeFasta(dir, "stat.fa", {1000});
    FastaReference fasta;
    fasta.open(path.c_str());
    SettingsGuard guard;
    CramRef::settings() = CramRef::Settings{};
    CramRef::settings().dumpStat = 1;

    CramRef* r = CramRef::forReference(&fasta);
    EXPECT_EQ(CramRef::forReference(&fasta), r);
    r->release(r->get("c0", 0, 100));
    r->release(r->get("c0", 10, 20));
    CramRef::remove(&fasta);
    CramRef::remove(&fasta);  // a second removal finds nothing
    {
        // A thread's copy of the reference has a cache of its own, which
        // goes with the copy.
        FastaReference copy;
        copy.copy(fasta);
        CramRef* c = CramRef::forReference(&copy);
        c->release(c->get("c0", 500, 600));
    }

    testing::internal::CaptureStderr();
    CramRef::printStats();
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("CramRef stat: total 3/210 gets/len 3/2490 reads/len 0 purges, " + path + "\n"),
              std::string::npos)
        << out;
}

// M5 values equal samtools dict's; the contigs are split over 16 threads by
// length; headers written with a reference carry M5 and UR and pass
// samtools quickcheck.
TEST(CramRef, HeaderDigests) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    const std::vector<int> lengths = {5000, 40, 3000, 100, 7, 2500, 60, 900};
    const std::string path = makeFasta(dir, "dig.fa", lengths);
    FastaReference fasta;
    fasta.open(path.c_str());

    std::map<std::string, std::string> expected;
    for (const std::string& line : splitLines(runOk({"samtools", "dict", path}))) {
        const size_t sn = line.find("SN:"), m5 = line.find("M5:");
        if (sn == std::string::npos || m5 == std::string::npos) continue;
        expected[line.substr(sn + 3, line.find('\t', sn) - sn - 3)] = line.substr(m5 + 3, 32);
    }
    ASSERT_EQ(expected.size(), lengths.size());

    struct GroupCase {
        std::vector<int64_t> lengths;
        std::vector<std::vector<int32_t>> groups;  // the non-empty slots, in order
        int empty;
    };
    const GroupCase groupCases[] = {
        {{10, 20, 30}, {{0}, {1}, {2}}, 13},
        {std::vector<int64_t>(20, 5),
         {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}, {10, 11}, {12, 13}, {14, 15}, {16, 17}, {18, 19}},
         6},
        // Contigs after the sixteenth closed group are left to the serial pass.
        {{100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 1, 1, 1, 1},
         {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}, {10}, {11}, {12}, {13}, {14}, {15}},
         0},
        {{160, 1, 1, 1}, {{0}, {1, 2, 3}}, 14},
    };
    for (const GroupCase& g : groupCases) {
        const auto got = cram_sq_digest_groups(g.lengths);
        ASSERT_EQ(got.size(), 16u);
        std::vector<std::vector<int32_t>> nonEmpty;
        int empty = 0;
        for (const auto& slot : got) slot.empty() ? ++empty : (nonEmpty.push_back(slot), 0);
        EXPECT_EQ(nonEmpty, g.groups);
        EXPECT_EQ(empty, g.empty);
    }

    std::string text = "@HD\tVN:1.6\tSO:coordinate\n";
    for (size_t i = 0; i < lengths.size(); ++i) {
        text += "@SQ\tSN:c" + std::to_string(i) + "\tLN:" + std::to_string(lengths[i]);
        // A digest already there is kept as it is, even a wrong one.
        if (i == 3) text += "\tM5:0123456789abcdef0123456789abcdef";
        text += "\n";
    }
    struct WriteCase {
        const char* version;
        std::string refPath;  // as the reference names itself
        std::string ur;
    };
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const WriteCase writes[] = {
        {"3.0", path, path},
        {"2.1", "relative/dig.fa", std::string(cwd) + "/relative/dig.fa"},
        {"3.0", "https://bob:secret@example.org/dig.fa?X-Amz-Signature=abc",
         "https://***@example.org/dig.fa?X-Amz-Signature=***"},
    };
    for (const WriteCase& w : writes) {
        SCOPED_TRACE(std::string(w.version) + " " + w.refPath);
        const std::string out = dir.file("h.cram");
        cram_fd* fd = cram_file_open(out.c_str(), "wb");
        ASSERT_NE(fd, nullptr);
        ASSERT_EQ(cram_option_set(fd, CRAM_OPT_VERSION, w.version), 0);
        ASSERT_EQ(cram_header_set(fd, hdr_model_from_text(text.c_str(), 0)), 0);
        fasta.path = w.refPath;
        CramRef source(&fasta);
        fd->refs->bridge = &source;
        EXPECT_EQ(cram_header_write(fd, fd->header), 0);
        EXPECT_EQ(cram_file_close(fd), 0);
        fasta.path = path;
        EXPECT_EQ(run({"samtools", "quickcheck", out}).status, 0);
        const std::string header = runOk({"samtools", "view", "-H", "--no-PG", out});
        for (size_t i = 0; i < lengths.size(); ++i) {
            const std::string name = "c" + std::to_string(i);
            const std::string m5 = i == 3 ? "0123456789abcdef0123456789abcdef" : expected[name];
            EXPECT_NE(
                header.find("SN:" + name + "\tLN:" + std::to_string(lengths[i]) + "\tM5:" + m5 + "\tUR:" + w.ur + "\n"),
                std::string::npos)
                << header;
        }
    }

    // Without a reference source nothing can be digested: the header is
    // not written.
    cram_fd* fd = cram_file_open(dir.file("none.cram").c_str(), "wb");
    ASSERT_EQ(cram_header_set(fd, hdr_model_from_text(text.c_str(), 0)), 0);
    EXPECT_EQ(cram_header_write(fd, fd->header), -1);
    cram_file_close(fd);
}

}  // namespace CramRef_test
