// K-mer ids: dense in order of first appearance, equal to what interning the
// text of every position in a map gives, the rolling hash against the full
// hash at every position, records that stay put while blocks are added
// (AddressSanitizer sees any use of a moved or freed record), and the
// successor cache shared by upper and lower case and by the non-ACGT bytes.
#include "algo/assembler/KMerFactory.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/ReadSequenceList.h"

namespace KMerFactory_test {

namespace {

// Entries over texts the test owns; the first is the reference when asked.
struct Entries {
    std::vector<std::string> texts;
    std::vector<GRAPH::ReadSequence> seqs;

    Entries(std::vector<std::string> t, bool firstIsRef) : texts(std::move(t)) {
        for (size_t i = 0; i < texts.size(); ++i)
            seqs.push_back(GRAPH::ReadSequence{"s", "e", reinterpret_cast<const uint8_t*>(texts[i].data()), 0,
                                               int32_t(texts[i].size()), 1, firstIsRef && i == 0});
    }
};

// Ids of every entry, through one factory, in list order.
std::vector<std::vector<uint64_t>> idsOf(const Entries& e, int k, KMerFactory& f) {
    std::vector<std::vector<uint64_t>> out;
    for (const GRAPH::ReadSequence& s : e.seqs) out.push_back(KmerIdList(&s, k, f).ids);
    return out;
}

// The oracle: every position's text looked up in a map, new texts numbered
// in order.
std::vector<std::vector<uint64_t>> idsByText(const Entries& e, int k) {
    std::map<std::string, uint64_t> seen;
    std::vector<std::vector<uint64_t>> out;
    for (const std::string& t : e.texts) {
        out.emplace_back();
        for (size_t i = 0; i + size_t(k) <= t.size(); ++i)
            out.back().push_back(seen.try_emplace(t.substr(i, size_t(k)), seen.size()).first->second);
    }
    return out;
}

std::string randomText(std::mt19937& rng, size_t n, const char* alphabet) {
    std::string s;
    const size_t m = strlen(alphabet);
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % m];
    return s;
}

// Every record carries the polynomial hash of its own k bytes.
void expectRecordsConsistent(const KMerFactory& f, int k) {
    for (uint64_t id = 0; id < f.count(); ++id) {
        const Kmer* r = f.kmer(id);
        ASSERT_EQ(r->length, k);
        EXPECT_EQ(r->hash, kmerHash(r->bases, k)) << "id " << id;
    }
}

TEST(KMerFactory, HashValues) {
    struct Case {
        std::string bytes;
        uint64_t hash;
    };
    const Case cases[] = {
        {"A", 65},
        {"AC", 65 * 33 + 67},
        {"ACG", (65 * 33 + 67) * 33 + 71},
        {"\xff", ~uint64_t(0)},  // signed byte -1
        {"\x80\x01", uint64_t(-128 * 33 + 1)},
        // 33^13 overflows 64 bits: 14 A bytes wrap around (value from Python).
        {"AAAAAAAAAAAAAA", 0x010a25c73ba916eeu},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kmerHash(reinterpret_cast<const uint8_t*>(c.bytes.data()), int64_t(c.bytes.size())), c.hash)
            << c.bytes;
    EXPECT_EQ(kmerHashLeadWeight(1), 1u);
    EXPECT_EQ(kmerHashLeadWeight(3), 33u * 33u);
}

TEST(KMerFactory, RollingHashEqualsFullHashEverywhere) {
    std::mt19937 rng(11);
    for (int k = 1; k <= 64; ++k) {
        std::string text;
        for (int i = 0; i < 200; ++i) text += char(rng() % 256);
        const auto* s = reinterpret_cast<const uint8_t*>(text.data());
        const uint64_t lead = kmerHashLeadWeight(k);
        uint64_t h = kmerHash(s, k);
        for (size_t i = 1; i + size_t(k) <= text.size(); ++i) {
            h = kmerHashRoll(h, s[i - 1], s[i + size_t(k) - 1], lead);
            ASSERT_EQ(h, kmerHash(s + i, k)) << "k " << k << " position " << i;
        }
    }
}

TEST(KMerFactory, IdsDenseInOrderOfFirstAppearance) {
    struct Case {
        const char* label;
        std::vector<std::string> texts;
        int k;
        std::vector<std::vector<uint64_t>> ids;
    };
    const Case cases[] = {
        {"kOfOne", {"ACGTA", "TTC"}, 1, {{0, 1, 2, 3, 0}, {3, 3, 1}}},
        {"stopEqualsK", {"ACGT", "ACGT"}, 4, {{0}, {0}}},
        {"sameBytesElsewhere", {"AACGTT", "GGACGTCC"}, 3, {{0, 1, 2, 3}, {4, 5, 1, 2, 6, 7}}},
        {"repeatInOneText", {"ACACACA"}, 2, {{0, 1, 0, 1, 0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (bool ref : {false, true}) {
            Entries e(c.texts, ref);
            KMerFactory f;
            EXPECT_EQ(idsOf(e, c.k, f), c.ids);
            EXPECT_EQ(idsByText(e, c.k), c.ids);
            expectRecordsConsistent(f, c.k);
        }
    }
}

// Ids cover every position up to stop - k, those before the entry's start
// included; the records point into the entry's bytes.
TEST(KMerFactory, PositionsBeforeTheStartAreIncluded) {
    const std::string text = "GGACGTTT";
    GRAPH::ReadSequence s{"s", "r", reinterpret_cast<const uint8_t*>(text.data()), 2, 6, 1, false};
    KMerFactory f;
    KmerIdList list(&s, 3, f);
    EXPECT_EQ(list.ids, (std::vector<uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(list.entry, &s);
    EXPECT_EQ(f.kmer(2)->bases, s.bases + 2);
}

TEST(KMerFactory, EntryShorterThanKHasNoIds) {
    const std::string text = "ACG";
    GRAPH::ReadSequence s{"s", "r", reinterpret_cast<const uint8_t*>(text.data()), 0, 3, 1, false};
    KMerFactory f;
    EXPECT_TRUE(KmerIdList(&s, 4, f).ids.empty());
    EXPECT_EQ(f.count(), 0u);
}

// Records are equal when they are the same record or their k bytes are;
// every byte counts, a NUL byte and the bytes after it included.
TEST(KMerFactory, RecordEquality) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"ACGT", "ACGT", true},
        {"ACGT", "ACGA", false},
        {"ACGT", "acgt", false},
        {std::string("A\0CG", 4), std::string("A\0CT", 4), false},
        {std::string("A\0CG", 4), std::string("A\0CG", 4), true},
    };
    EqualForKmerPtr eq;
    for (const Case& c : cases) {
        Kmer a{int64_t(c.a.size()), reinterpret_cast<const uint8_t*>(c.a.data()), 0};
        Kmer b{int64_t(c.b.size()), reinterpret_cast<const uint8_t*>(c.b.data()), 0};
        EXPECT_EQ(eq(&a, &b), c.equal) << c.a << " " << c.b;
        EXPECT_TRUE(eq(&a, &a));
    }
}

TEST(KMerFactory, RecordsStayValidAcrossBlocks) {
    // 300 distinct 5-mers.
    std::vector<std::string> kmers;
    for (int i = 0; i < 300; ++i) {
        std::string s;
        for (int j = 0, v = i; j < 5; ++j, v /= 4) s += "ACGT"[v % 4];
        kmers.push_back(s);
    }
    KMerFactory f;
    EXPECT_EQ(f.blockCount(), 1u);
    for (size_t i = 0; i < kmers.size(); ++i) {
        const auto* b = reinterpret_cast<const uint8_t*>(kmers[i].data());
        EXPECT_EQ(f.intern(b, 5, kmerHash(b, 5)), i);
        // The probe takes the last record of a block only once the next
        // block is there.
        if (i == 253) {
            EXPECT_EQ(f.blockCount(), 1u);
        }
        if (i == 254) {
            EXPECT_EQ(f.blockCount(), 2u);
        }
    }
    // The 256th record is the first block's last; the 257th starts the
    // second block.
    EXPECT_EQ(f.kmer(255), f.kmer(0) + 255);
    EXPECT_TRUE(f.kmer(256) < f.kmer(0) || f.kmer(256) > f.kmer(0) + 255);
    EXPECT_EQ(f.kmer(257), f.kmer(256) + 1);
    for (size_t i = 0; i < kmers.size(); ++i) {
        const Kmer* r = f.kmer(i);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->bases), 5), kmers[i]);
        EXPECT_EQ(r->hash, kmerHash(r->bases, 5));
        const auto* b = reinterpret_cast<const uint8_t*>(kmers[i].data());
        EXPECT_EQ(f.intern(b, 5, kmerHash(b, 5)), i);  // found again, nothing added
    }
    EXPECT_EQ(f.count(), 300u);
    const std::string copy = kmers[7];
    const auto* b = reinterpret_cast<const uint8_t*>(copy.data());
    EXPECT_EQ(f.intern(b, 5, kmerHash(b, 5)), 7u);  // equal bytes elsewhere
}

// On upper-case ACGT texts the successor cache is exact: the ids equal those
// of interning every position's text, for reads that follow the reference,
// carry variants, or are unrelated.
TEST(KMerFactory, SuccessorCacheMatchesHashingOnAcgt) {
    std::mt19937 rng(5);
    for (int k : {1, 2, 5, 10, 25, 31, 32, 33, 64}) {
        for (int round = 0; round < 4; ++round) {
            std::vector<std::string> texts{randomText(rng, 300, "ACGT")};
            for (int r = 0; r < 40; ++r) {
                size_t start = rng() % 200;
                std::string read = texts[0].substr(start, 100);
                for (int m = int(rng() % 4); m > 0; --m) read[rng() % read.size()] = "ACGT"[rng() % 4];
                texts.push_back(r % 10 == 9 ? randomText(rng, 100, "ACGT") : read);
            }
            // Short alphabets repeat k-mers inside a text.
            texts.push_back(randomText(rng, 120, "AC"));
            Entries e(texts, round % 2 == 0);
            KMerFactory f;
            ASSERT_EQ(idsOf(e, k, f), idsByText(e, k)) << "k " << k << " round " << round;
            expectRecordsConsistent(f, k);
        }
    }
}

// A read takes the cached successor's id whenever the entering byte has the
// same base code as the byte seen there before: the case of a letter and the
// non-ACGT bytes (slot 4) share slots.
TEST(KMerFactory, SuccessorSlotsSharedByCaseAndOtherBytes) {
    struct Case {
        const char* label;
        std::vector<std::string> texts;  // the first is the reference
        int k;
        std::vector<std::vector<uint64_t>> ids;
    };
    const Case cases[] = {
        {"lowerCaseFollowsUpperCase", {"ACGTA", "CGTa"}, 3, {{0, 1, 2}, {1, 2}}},
        {"upperCaseFollowsLowerCase", {"ACGTa", "CGTA"}, 3, {{0, 1, 2}, {1, 2}}},
        {"nonAcgtShareSlotFour", {"ACGN", "CGX", "CG-", "ACGn"}, 2, {{0, 1, 2}, {1, 2}, {1, 2}, {0, 1, 2}}},
        {"readFillsSlotForLaterReads", {"TTT", "ACGX", "ACGN"}, 3, {{0}, {1, 2}, {1, 2}}},
        // After a cached step whose bytes differ, the next new k-mer is
        // hashed from its own bytes, so a later "aCC" finds it.
        {"newKmerAfterADifferingCachedStep", {"ACGTAC", "CGTaCC", "aCC"}, 3, {{0, 1, 2, 3}, {1, 2, 3, 4}, {4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Entries e(c.texts, true);
        KMerFactory f;
        EXPECT_EQ(idsOf(e, c.k, f), c.ids);
        expectRecordsConsistent(f, c.k);
    }
}

// Factories made one after another on a thread, a large one between small
// ones, each number their k-mers from 0 and find every one again.
TEST(KMerFactory, FactoriesInSequenceStartEmpty) {
    std::mt19937 rng(17);
    for (size_t n : {size_t(40), size_t(6000), size_t(40), size_t(3000)}) {
        SCOPED_TRACE(n);
        Entries e({randomText(rng, n + 11, "ACGT")}, false);
        KMerFactory f;
        EXPECT_EQ(idsOf(e, 12, f), idsByText(e, 12));
        EXPECT_EQ(idsOf(e, 12, f), idsByText(e, 12));  // all found again, nothing added
        expectRecordsConsistent(f, 12);
    }
}

}  // namespace

}  // namespace KMerFactory_test
