// The PairHMM forward engines against an independent full-matrix forward
// algorithm (pairhmm_oracle.py, numpy), against each other, and the processor
// checks and floating-point mode of the vector engines.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "algo/vcalgo/CpuFeatures.h"
#include "algo/vcalgo/PairHMMEngine.h"
#include "support/TestSupport.h"

namespace PairHMMEngine_test {

using namespace olvex::test;

namespace {

// Vector engines switch their thread to flush-to-zero for good; every test
// that builds one runs on a thread of its own.
void onFreshThread(const std::function<void()>& body) {
    std::exception_ptr error;
    std::thread t([&] {
        try {
            body();
        } catch (...) {
            error = std::current_exception();
        }
    });
    t.join();
    if (error) std::rethrow_exception(error);
}

bool haveAvx() { return vectorSupportError(VectorIsa::Avx, CpuFeatures::host()) == nullptr; }
bool haveSse41() { return vectorSupportError(VectorIsa::Sse41, CpuFeatures::host()) == nullptr; }

const char* const kEngineNames[] = {"drh",    "frh",    "dhr",    "fhr",    "drhsse", "frhsse",
                                    "dhrsse", "fhrsse", "drhavx", "frhavx", "dhravx", "fhravx"};

bool runnable(const std::string& name) {
    if (name.ends_with("avx")) return haveAvx();
    if (name.ends_with("sse")) return haveSse41();
    return true;
}

// Engines this processor cannot run are left out of a comparison; the test
// then reports itself skipped, naming them, so a pass never hides them.
void skipUnrunnableEngines() {
    std::string missing;
    for (const char* name : kEngineNames)
        if (!runnable(name)) missing += std::string(" ") + name;
    if (!missing.empty()) GTEST_SKIP() << "not supported by this processor, not compared:" << missing;
}

// A read as the engines see it: bases and the four per-position qualities.
struct QualRead {
    std::string bases;
    std::vector<unsigned> base, ins, del, gcp;
};

// One read and the haplotypes it is scored against, in call order: the order
// exercises the prefix and suffix reuse.
struct Group {
    QualRead read;
    std::vector<std::string> haps;
};

class CaseMaker {
public:
    explicit CaseMaker(unsigned seed) : rng_(seed) {}

    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    std::string randomBases(int n) {
        static const char alphabet[] = "ACGT";
        std::string s;
        for (int i = 0; i < n; ++i) {
            int roll = uniform(0, 199);
            s += roll == 0 ? 'N' : roll == 1 ? 'n' : alphabet[uniform(0, 3)];
        }
        return s;
    }

    QualRead makeRead(const std::string& hap, int len) {
        QualRead r;
        // Mostly a stretch of the haplotype with a few errors, sometimes random.
        if (uniform(0, 3) > 0 && int(hap.size()) >= len) {
            r.bases = hap.substr(uniform(0, int(hap.size()) - len), len);
            for (char& c : r.bases)
                if (uniform(0, 19) == 0) c = "ACGTN"[uniform(0, 4)];
        } else {
            r.bases = randomBases(len);
        }
        for (int i = 0; i < len; ++i) {
            int roll = uniform(0, 99);
            r.base.push_back(roll < 3 ? 0 : roll < 6 ? unsigned(uniform(100, 127)) : unsigned(uniform(2, 60)));
            r.ins.push_back(roll == 7 ? 0 : unsigned(uniform(20, 60)));
            r.del.push_back(roll == 8 ? 0 : roll == 9 ? 127 : unsigned(uniform(20, 60)));
            r.gcp.push_back(roll == 10 ? 0 : roll < 30 ? unsigned(uniform(1, 40)) : 10u);
        }
        return r;
    }

    Group makeGroup() {
        static const int readLens[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 40, 63, 77};
        static const int hapLens[] = {1, 2, 3, 5, 8, 9, 13, 16, 17, 30, 33, 47, 64, 81};
        Group g;
        std::string a = randomBases(hapLens[uniform(0, 13)]);
        g.read = makeRead(a, readLens[uniform(0, 15)]);
        const int n = int(a.size());
        auto mid = [&] { return n > 2 ? uniform(1, n - 2) : 0; };
        std::string snp = a;
        snp[mid()] = "ACGT"[uniform(0, 3)];
        std::string ins = a;
        ins.insert(size_t(mid()), randomBases(uniform(1, 6)));
        std::string del = a;
        if (n > 3) del.erase(size_t(mid()), size_t(uniform(1, std::max(1, n / 4))));
        // A, B, A; insertion and deletion variants; A twice in a row; a
        // suffix of the previous haplotype (no shared prefix, wholly reused
        // suffix); a prefix; a single base; an unrelated haplotype.
        g.haps = {a,
                  snp,
                  a,
                  ins,
                  del,
                  a,
                  a,
                  a.substr(size_t(n / 2)),
                  a.substr(0, size_t(std::max(1, n / 2))),
                  a.substr(0, 1),
                  randomBases(uniform(1, 40)),
                  snp};
        return g;
    }

private:
    std::mt19937 rng_;
};

std::string joinQuals(const std::vector<unsigned>& q) {
    std::string s;
    for (size_t i = 0; i < q.size(); ++i) s += (i ? " " : "") + std::to_string(q[i]);
    return s;
}

// Oracle values for every (group, haplotype) pair, in order.
std::vector<std::vector<double>> oracle(const std::vector<Group>& groups) {
    std::string input;
    for (const Group& g : groups)
        for (const std::string& h : g.haps)
            input += g.read.bases + "\t" + joinQuals(g.read.base) + "\t" + joinQuals(g.read.ins) + "\t" +
                     joinQuals(g.read.del) + "\t" + joinQuals(g.read.gcp) + "\t" + h + "\n";
    CommandResult res = run({python3(), std::string(OLVEX_TEST_SRC) + "/algo/vcalgo/pairhmm_oracle.py"}, input);
    EXPECT_EQ(res.status, 0) << res.err;
    std::istringstream in(res.out);
    std::vector<std::vector<double>> out;
    for (const Group& g : groups) {
        out.emplace_back();
        for (size_t k = 0; k < g.haps.size(); ++k) {
            std::string tok;
            in >> tok;
            out.back().push_back(tok == "-inf" ? -INFINITY : std::stod(tok));
        }
    }
    return out;
}

struct Batch {
    std::vector<Group> groups;
    int maxRead = 0, maxHap = 0;
    std::vector<std::vector<double>> expected;
};

// nEvery > 0: every nEvery-th read base (from the first) and every
// (nEvery + 2)-th haplotype base (from the third) becomes an "N".
Batch makeBatch(unsigned seed, size_t maxRead, size_t maxHap, int nEvery = 0) {
    Batch b;
    CaseMaker maker(seed);
    for (int k = 0; k < 60; ++k) {
        Group g = maker.makeGroup();
        if (g.read.bases.size() > maxRead) {
            for (auto* q : {&g.read.base, &g.read.ins, &g.read.del, &g.read.gcp}) q->resize(maxRead);
            g.read.bases.resize(maxRead);
        }
        if (nEvery > 0) {
            for (size_t i = 0; i < g.read.bases.size(); i += size_t(nEvery)) g.read.bases[i] = 'N';
            for (std::string& h : g.haps)
                for (size_t i = 2; i < h.size(); i += size_t(nEvery + 2)) h[i] = 'N';
        }
        for (std::string& h : g.haps)
            if (h.size() > maxHap) h.resize(maxHap);
        b.groups.push_back(g);
    }
    for (const Group& g : b.groups) {
        b.maxRead = std::max(b.maxRead, int(g.read.bases.size()));
        for (const std::string& h : g.haps) b.maxHap = std::max(b.maxHap, int(h.size()));
    }
    b.expected = oracle(b.groups);
    return b;
}

// Reads up to 77 bases against haplotypes up to 87.
const Batch& batch() {
    static const Batch b = makeBatch(20261213, 1000, 1000);
    return b;
}

// Haplotypes of at most 9 bases: the matrices are too small to hold the
// haplotype-major vector engines' wavefront scratch, so they run in groups.
const Batch& smallBatch() {
    static const Batch b = makeBatch(97, 17, 9);
    return b;
}

// Reads with an "N" at every third base and haplotypes with one at every
// fifth: an "N" on either side matches every base, and these fall on every
// lane of the vector engines' strips.
const Batch& nRichBatch() {
    static const Batch b = makeBatch(4242, 1000, 1000, 3);
    return b;
}

void loadRead(PairHMM::Engine& e, const QualRead& r) {
    const int n = int(r.bases.size());
    for (int i = 0; i < n; ++i) e.setQuals(n, i, r.base[i], r.ins[i], r.del[i], r.gcp[i]);
}

// Every result of one engine over the batch, in call order.
std::vector<std::vector<double>> runEngine(PairHMM::Engine& e, const Batch& b) {
    e.resize(b.maxRead, b.maxHap, b.maxRead);
    std::vector<std::vector<double>> out;
    for (const Group& g : b.groups) {
        loadRead(e, g.read);
        out.emplace_back();
        for (const std::string& h : g.haps)
            out.back().push_back(
                e.compute(int(g.read.bases.size()), g.read.bases.data(), int(h.size()), h.data(), false));
    }
    return out;
}

std::unique_ptr<PairHMM::Engine> make(const std::string& name) {
    return std::unique_ptr<PairHMM::Engine>(PairHMM::createEngine(name));
}

}  // namespace

namespace {

void checkAgainstOracle(const Batch& b) {
    ASSERT_EQ(b.expected.size(), b.groups.size());
    for (const char* name : kEngineNames) {
        if (!runnable(name)) continue;
        SCOPED_TRACE(name);
        const bool isFloat = name[0] == 'f';
        onFreshThread([&] {
            auto e = make(name);
            ASSERT_TRUE(e);
            auto got = runEngine(*e, b);
            int compared = 0;
            for (size_t g = 0; g < b.groups.size(); ++g)
                for (size_t k = 0; k < b.groups[g].haps.size(); ++k) {
                    double want = b.expected[g][k], v = got[g][k];
                    // Float cells leave the float range for very unlikely pairs;
                    // the likelihood computation recomputes those in double.
                    if (isFloat && want < -40) continue;
                    if (std::isinf(want)) {
                        EXPECT_EQ(v, want) << "group " << g << " haplotype " << k;
                        continue;
                    }
                    double tol = isFloat ? 2e-4 + 1e-5 * std::fabs(want) : 1e-10 + 1e-12 * std::fabs(want);
                    EXPECT_NEAR(v, want, tol) << "group " << g << " haplotype " << k << " (" << b.groups[g].haps[k]
                                              << " / " << b.groups[g].read.bases << ")";
                    ++compared;
                }
            EXPECT_GT(compared, 300);
        });
    }
}

}  // namespace

TEST(PairHMMEngine, EveryEngineAgreesWithTheForwardOracle) {
    checkAgainstOracle(batch());
    checkAgainstOracle(smallBatch());
    checkAgainstOracle(nRichBatch());
    skipUnrunnableEngines();
}

TEST(PairHMMEngine, ReadMajorAndHaplotypeMajorScalarEnginesGiveIdenticalBits) {
    const Batch& b = batch();
    for (auto [rh, hr] : {std::pair{"drh", "dhr"}, std::pair{"frh", "fhr"}}) {
        SCOPED_TRACE(rh);
        auto a = runEngine(*make(rh), b);
        auto c = runEngine(*make(hr), b);
        for (size_t g = 0; g < a.size(); ++g)
            for (size_t k = 0; k < a[g].size(); ++k)
                EXPECT_EQ(std::bit_cast<uint64_t>(a[g][k]), std::bit_cast<uint64_t>(c[g][k]))
                    << "group " << g << " haplotype " << k << ": " << a[g][k] << " vs " << c[g][k];
    }
}

namespace {

// Runs a vector engine and its scalar twin call by call (on one thread, so
// both see the same flush-to-zero mode) and compares after every call: forward
// cells bit for bit, results within rounding.
template <class Scalar, class Vector>
void compareWithTwin(const Batch& b, bool isFloat) {
    Scalar s;
    Vector v;
    s.resize(b.maxRead, b.maxHap, b.maxRead);
    v.resize(b.maxRead, b.maxHap, b.maxRead);
    for (size_t g = 0; g < b.groups.size(); ++g) {
        const Group& grp = b.groups[g];
        const int R = int(grp.read.bases.size());
        loadRead(s, grp.read);
        loadRead(v, grp.read);
        for (size_t k = 0; k < grp.haps.size(); ++k) {
            const std::string& h = grp.haps[k];
            const int H = int(h.size());
            const bool fresh = s.lastHap == nullptr;
            double rs = s.compute(R, grp.read.bases.data(), H, h.data(), false);
            double rv = v.compute(R, grp.read.bases.data(), H, h.data(), false);
            ASSERT_EQ(s.fwdCols, v.fwdCols);
            ASSERT_EQ(s.bwdCols, v.bwdCols);
            const int F = s.fwdCols;
            int differing = 0;
            for (int i = 0; i <= R; ++i)
                for (int j = 0; j <= F; ++j)
                    differing += s.fwdMatch(i, j) != v.fwdMatch(i, j) || s.fwdDel(i, j) != v.fwdDel(i, j);
            for (int j = 0; j < F; ++j) differing += s.fwdInsLast(j) != v.fwdInsLast(j);
            EXPECT_EQ(differing, 0) << "group " << g << " haplotype " << k;
            if (fresh && H == 1) {
                EXPECT_EQ(std::bit_cast<uint64_t>(rs), std::bit_cast<uint64_t>(rv)) << "group " << g;
            } else if (std::isfinite(rs)) {
                EXPECT_NEAR(rv, rs, (isFloat ? 1e-5 : 1e-12) * std::max(1.0, std::fabs(rs)))
                    << "group " << g << " haplotype " << k;
            } else {
                EXPECT_EQ(rv, rs);
            }
        }
    }
}

}  // namespace

namespace {

void compareAllTwins(const Batch& b) {
    if (haveSse41()) {
        onFreshThread([&] { compareWithTwin<EngineRH<double>, EngineRHSSE<double>>(b, false); });
        onFreshThread([&] { compareWithTwin<EngineRH<float>, EngineRHSSE<float>>(b, true); });
        onFreshThread([&] { compareWithTwin<EngineHR<double>, EngineHRSSE<double>>(b, false); });
        onFreshThread([&] { compareWithTwin<EngineHR<float>, EngineHRSSE<float>>(b, true); });
    }
    if (!haveAvx()) return;
    onFreshThread([&] { compareWithTwin<EngineRH<double>, EngineRHAVX<double>>(b, false); });
    onFreshThread([&] { compareWithTwin<EngineRH<float>, EngineRHAVX<float>>(b, true); });
    onFreshThread([&] { compareWithTwin<EngineHR<double>, EngineHRAVX<double>>(b, false); });
    onFreshThread([&] { compareWithTwin<EngineHR<float>, EngineHRAVX<float>>(b, true); });
}

}  // namespace

TEST(PairHMMEngine, VectorForwardCellsEqualTheScalarTwinBitForBit) {
    compareAllTwins(batch());
    compareAllTwins(smallBatch());
    compareAllTwins(nRichBatch());
    skipUnrunnableEngines();
}

TEST(PairHMMEngine, ReusedHaplotypesAndRepeatedCalls) {
    // 41-base read against a 60-base haplotype A and a SNP variant B.
    CaseMaker maker(7);
    std::string a = maker.randomBases(60);
    for (char& c : a)
        if (c == 'N' || c == 'n') c = 'A';
    std::string bHap = a;
    bHap[33] = bHap[33] == 'C' ? 'G' : 'C';
    QualRead r = maker.makeRead(a, 41);
    for (const char* name : kEngineNames) {
        if (!runnable(name)) continue;
        SCOPED_TRACE(name);
        onFreshThread([&] {
            auto e = make(name);
            e->resize(41, 60, 41);
            loadRead(*e, r);
            double first = e->compute(41, r.bases.data(), 60, a.data(), false);
            // The same haplotype again: nothing new is computed, same bits.
            std::vector<uint8_t> before = e->storage;
            double again = e->compute(41, r.bases.data(), 60, a.data(), false);
            EXPECT_EQ(std::bit_cast<uint64_t>(first), std::bit_cast<uint64_t>(again));
            EXPECT_TRUE(before == e->storage) << "a repeated call computed cells";
            // A, B, A: the last call may use another join column.
            e->compute(41, r.bases.data(), 60, bHap.data(), false);
            double third = e->compute(41, r.bases.data(), 60, a.data(), false);
            EXPECT_NEAR(third, first, (name[0] == 'f' ? 1e-5 : 1e-12) * std::fabs(first));
            // Reloading the read drops every reused column: the first value again.
            loadRead(*e, r);
            EXPECT_EQ(std::bit_cast<uint64_t>(e->compute(41, r.bases.data(), 60, a.data(), false)),
                      std::bit_cast<uint64_t>(first));
        });
    }
    skipUnrunnableEngines();
}

TEST(PairHMMEngine, SharedFlanksAreFoundWhereverTheHaplotypesDiffer) {
    // A 45-base haplotype, then variants of it with a substitution, a 3-base
    // insertion or a 2-base deletion at every position: the reused prefix and
    // suffix (seen through the join column the second call chooses) are those
    // a byte-by-byte comparison finds, capped by the columns the first call
    // left.
    CaseMaker maker(11);
    const std::string a = maker.randomBases(45);
    const QualRead r = maker.makeRead(a, 20);
    const int H0 = int(a.size());
    const int F0 = (H0 + 1) / 2, B0 = H0 - F0;
    for (int pos = 0; pos < H0; ++pos) {
        std::string sub = a, ins = a, del = a;
        sub[size_t(pos)] = sub[size_t(pos)] == 'A' ? 'C' : 'A';
        ins.insert(size_t(pos), "GTT");
        del.erase(size_t(pos), 2);
        for (const std::string& b : {sub, ins, del}) {
            SCOPED_TRACE(testing::Message() << "position " << pos << ", haplotype " << b);
            const int H = int(b.size());
            int d = 0, s = 0;
            while (d < std::min(H, F0) && b[size_t(d)] == a[size_t(d)]) ++d;
            while (s < std::min({H, B0, H0}) && b[size_t(H - 1 - s)] == a[size_t(H0 - 1 - s)]) ++s;
            EngineHR<float> e;
            e.resize(20, 48, 20);
            loadRead(e, r);
            e.compute(20, r.bases.data(), H0, a.data(), false);
            ASSERT_EQ(e.fwdCols, F0);
            e.compute(20, r.bases.data(), H, b.data(), false);
            if (H > d + s) {
                EXPECT_EQ(e.fwdCols, d + (H - d - s + 1) / 2);
                EXPECT_EQ(e.bwdCols, H - e.fwdCols);
            } else {
                EXPECT_EQ(e.fwdCols, d);
                EXPECT_EQ(e.bwdCols, s);
            }
        }
    }
}

TEST(PairHMMEngine, HaplotypeWhollyInTheReusedSuffix) {
    // A = CCCCCGTACG (10 bases: F = 5, B = 5), then its last five bases GTACG:
    // no shared prefix, the whole haplotype lies in the reused suffix, so F = 0
    // and the result comes from the stored backward cells alone.
    const std::string a = "CCCCCGTACG", tail = "GTACG";
    QualRead r{"TACG", {30, 20, 30, 25}, {45, 40, 45, 45}, {45, 45, 35, 45}, {10, 10, 10, 10}};
    for (const char* name : kEngineNames) {
        if (!runnable(name)) continue;
        SCOPED_TRACE(name);
        onFreshThread([&] {
            auto e = make(name);
            e->resize(4, 10, 4);
            loadRead(*e, r);
            e->compute(4, r.bases.data(), 10, a.data(), false);
            double reused = e->compute(4, r.bases.data(), 5, tail.data(), false);
            EXPECT_EQ(e->fwdCols, 0);
            loadRead(*e, r);
            double fresh = e->compute(4, r.bases.data(), 5, tail.data(), false);
            EXPECT_NEAR(reused, fresh, (name[0] == 'f' ? 1e-5 : 1e-12) * std::fabs(fresh));
        });
    }
    skipUnrunnableEngines();
}

TEST(PairHMMEngine, StorageLayout) {
    EngineRH<float> rh;
    rh.resize(10, 20, 7);
    EXPECT_EQ(rh.storage.size(), (6 * 11 * 21 + 8 * 10) * sizeof(float) + 15);
    EXPECT_EQ(rh.qualBuffer.size(), 7u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(rh.fm) % 16, 0u);
    EXPECT_EQ(rh.fx, rh.fm + 11 * 21);
    EXPECT_EQ(rh.matchEmission, rh.by + 11 * 21);
    EXPECT_EQ(rh.trans, rh.matchEmission + 20);
    EngineHR<double> hr;
    hr.resize(10, 20, 0);
    EXPECT_EQ(hr.storage.size(), (6 * 11 * 21 + 8 * 10) * sizeof(double) + 15);
    EXPECT_EQ(hr.deletionToDeletion, hr.matchEmission + 7 * 10);
    // Shrinking keeps the allocation.
    const uint8_t* data = hr.storage.data();
    hr.resize(5, 5, 0);
    EXPECT_EQ(hr.storage.data(), data);
    // The scale: K = 2^120 and its log10 rounded to each precision.
    EXPECT_EQ(EngineBase<double>::K, 0x1p120);
    EXPECT_DOUBLE_EQ(EngineBase<double>::log10K, 36.12359947967774);
    EXPECT_EQ(double(EngineBase<float>::log10K), 36.123600006103516);
}

TEST(PairHMMEngine, DumpLines) {
    EngineHR<double> e;
    e.resize(3, 4, 3);
    QualRead r{"ACG", {30, 30, 30}, {45, 45, 45}, {45, 45, 45}, {10, 10, 10}};
    loadRead(e, r);
    testing::internal::CaptureStderr();
    e.compute(3, "ACG", 4, "TACG", true);  // F = 2, B = 2
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("fx[3,0] = 0.000000\nfm[3,1] = "), std::string::npos) << out;
    EXPECT_NE(out.find("\tbm[1,2] = "), std::string::npos) << out;
    EXPECT_NE(out.find("\nby[3,2] = "), std::string::npos) << out;
    EXPECT_NE(out.find("\nsum = "), std::string::npos) << out;
    size_t lines = 0;
    for (char c : out) lines += c == '\n';
    EXPECT_EQ(lines, 2u * 2 + 2u * 2 + 2 + 1);
    // A fresh read against one base: B = 0, no backward-start lines.
    loadRead(e, r);
    testing::internal::CaptureStderr();
    e.compute(3, "ACG", 1, "A", true);
    out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("by[3,"), std::string::npos) << out;
    EXPECT_NE(out.find("sum = "), std::string::npos) << out;
}

TEST(PairHMMEngine, CreateEngineByName) {
    for (const char* name : kEngineNames) {
        if (!runnable(name)) continue;
        onFreshThread([&] { EXPECT_TRUE(make(name)) << name; });
    }
    for (const char* bad : {"", "FHR", "fhr ", "fhravx2", "hr", "favx"}) EXPECT_FALSE(make(bad)) << bad;
    std::string def = PairHMM::defaultEngineName();
    EXPECT_EQ(def, haveAvx() ? "fhravx" : haveSse41() ? "frhsse" : "frh");
    skipUnrunnableEngines();
}

TEST(PairHMMEngine, ProcessorCheckMessages) {
    auto features = [](bool leaf1, bool sse41, bool osxsave, bool avx, bool osState) {
        CpuFeatures f;
        f.cpuidLeaf1 = leaf1;
        f.sse41 = sse41;
        f.osxsave = osxsave;
        f.avx = avx;
        f.osAvxState = osState;
        return f;
    };
    const std::string sseMsg = "SSE4.1 instructions are not supported";
    const std::string avxMsg = "AVX instructions are not supported";
    struct Row {
        CpuFeatures f;
        bool sseOk, avxOk;
    } rows[] = {
        {features(true, true, true, true, true), true, true},
        {features(false, true, true, true, true), false, false},  // highest CPUID leaf 0
        {features(true, false, true, true, true), false, true},
        {features(true, true, false, true, true), true, false},  // no OSXSAVE
        {features(true, true, true, false, true), true, false},  // no AVX bit
        {features(true, true, true, true, false), true, false},  // AVX state not enabled by the OS
    };
    for (const Row& row : rows) {
        const char* s = vectorSupportError(VectorIsa::Sse41, row.f);
        const char* a = vectorSupportError(VectorIsa::Avx, row.f);
        EXPECT_EQ(s ? std::string(s) : "", row.sseOk ? "" : sseMsg);
        EXPECT_EQ(a ? std::string(a) : "", row.avxOk ? "" : avxMsg);
    }
    // The host: AVX needs all of OSXSAVE, the OS register state and the AVX bit.
    const CpuFeatures& h = CpuFeatures::host();
    EXPECT_EQ(haveAvx(), h.cpuidLeaf1 && h.osxsave && h.osAvxState && h.avx);
}

TEST(PairHMMEngine, VectorEngineLeavesItsThreadInFlushToZero) {
    for (const char* name : {"frhsse", "dhravx"}) {
        if (!runnable(name)) continue;
        SCOPED_TRACE(name);
        onFreshThread([&] {
            volatile float f1 = 1e-30f, f2 = 1e-10f;
            volatile double d1 = 1e-300, d2 = 1e-10;
            // Before: gradual underflow gives subnormal results.
            EXPECT_GT(f1 * f2, 0.0f);
            EXPECT_GT(d1 * d2, 0.0);
            const unsigned csr = _mm_getcsr();
            make(name).reset();  // constructed and destroyed: the mode stays
            EXPECT_EQ(_mm_getcsr(), csr | 0x8000u);
            EXPECT_EQ(_mm_getcsr() & 0x40u, 0u) << "denormals-are-zero must stay off";
            EXPECT_EQ(f1 * f2, 0.0f);
            EXPECT_EQ(d1 * d2, 0.0);
            // Subnormal inputs still count (no denormals-are-zero).
            volatile float sub = 1e-40f, one = 1.0f;
            EXPECT_GT(sub * one + 0.0f, -1.0f);
        });
        // Other threads are untouched.
        volatile float f1 = 1e-30f, f2 = 1e-10f;
        EXPECT_GT(f1 * f2, 0.0f);
    }
    skipUnrunnableEngines();
}

TEST(PairHMMEngine, EdgeCasesAgainstTheScalarDoubleEngine) {
    // Quality 0 everywhere it matters, N against n, one-base reads.
    struct Case {
        QualRead r;
        std::string hap;
    } cases[] = {
        {{"A", {30}, {45}, {45}, {10}}, "A"},
        {{"N", {30}, {45}, {45}, {10}}, "CGT"},
        {{"n", {30}, {45}, {45}, {10}}, "nCn"},
        {{"ACGTA", {0, 30, 30, 30, 30}, {0, 45, 45, 45, 45}, {45, 0, 45, 45, 45}, {10, 10, 0, 10, 10}}, "TTACGTAGG"},
    };
    std::vector<Group> groups;
    for (const Case& c : cases) groups.push_back({c.r, {c.hap}});
    auto want = oracle(groups);
    for (size_t k = 0; k < groups.size(); ++k) {
        EngineRH<double> e;
        e.resize(9, 9, 9);
        loadRead(e, groups[k].read);
        const std::string& h = groups[k].haps[0];
        double v =
            e.compute(int(groups[k].read.bases.size()), groups[k].read.bases.data(), int(h.size()), h.data(), false);
        EXPECT_NEAR(v, want[k][0], 1e-12) << k;
    }
    // "n" matches only itself; "N" matches everything.
    EngineRH<double> e;
    e.resize(1, 1, 1);
    QualRead one{"n", {30}, {45}, {45}, {10}};
    loadRead(e, one);
    double same = e.compute(1, "n", 1, "n", false);
    loadRead(e, one);
    double other = e.compute(1, "n", 1, "A", false);
    loadRead(e, one);
    double wild = e.compute(1, "n", 1, "N", false);
    EXPECT_LT(other, same - 2);
    EXPECT_EQ(wild, same);
}

namespace {

// The haplotype-major wavefront against its scalar twin over whole matrices:
// every forward cell (computed or not) bit for bit, every backward cell within
// rounding, after each call of an A, B, A sequence. Catches cells written
// outside the computed region (the wavefront stores whole runs of cells and
// merges the runs that reach past the read with the memory they cover).
struct WaveCase {
    int maxRead, maxHap;  // engine size
    int readLen;
    std::vector<int> hapLens;  // lengths of the A, B, A, ... haplotypes
};

template <class Scalar, class Vector, class T>
void compareWholeMatrices(int maxRead, int maxHap, const QualRead& r, const std::vector<std::string>& haps) {
    Scalar s;
    Vector v;
    s.resize(maxRead, maxHap, maxRead);
    v.resize(maxRead, maxHap, maxRead);
    loadRead(s, r);
    loadRead(v, r);
    const int R = int(r.bases.size());
    const size_t cells = size_t(maxRead + 1) * size_t(maxHap + 1);
    const T tiny = std::numeric_limits<T>::min() * T(1024);
    const double rel = sizeof(T) == 4 ? 1e-5 : 1e-12;
    for (size_t k = 0; k < haps.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "call " << k << ", haplotype length " << haps[k].size());
        const int H = int(haps[k].size());
        double rs = s.compute(R, r.bases.data(), H, haps[k].data(), false);
        double rv = v.compute(R, r.bases.data(), H, haps[k].data(), false);
        EXPECT_EQ(std::memcmp(s.fm, v.fm, cells * sizeof(T)), 0) << "fm";
        EXPECT_EQ(std::memcmp(s.fx, v.fx, cells * sizeof(T)), 0) << "fx";
        EXPECT_EQ(std::memcmp(s.fy, v.fy, cells * sizeof(T)), 0) << "fy";
        int far = 0;
        for (const auto& [sm, vm] : {std::pair{s.bm, v.bm}, std::pair{s.by, v.by}})
            for (size_t i = 0; i < cells; ++i) {
                const T x = sm[i], y = vm[i];
                far += !(std::fabs(double(x) - double(y)) <=
                         rel * std::max(std::fabs(double(x)), std::fabs(double(y))) + double(tiny));
            }
        EXPECT_EQ(far, 0) << "backward cells";
        if (std::isfinite(rs))
            EXPECT_NEAR(rv, rs, rel * std::max(1.0, std::fabs(rs)));
        else
            EXPECT_EQ(rv, rs);
    }
}

template <class Scalar, class Vector, class T>
void compareWholeMatrices(const WaveCase& c, unsigned seed) {
    CaseMaker maker(seed);
    std::string a = maker.randomBases(c.hapLens[0]);
    const QualRead r = maker.makeRead(a, c.readLen);
    std::vector<std::string> haps;
    for (size_t k = 0; k < c.hapLens.size(); ++k) {
        const int n = c.hapLens[k];
        if (n == c.hapLens[0] && k % 2 == 0) {
            haps.push_back(a);
        } else {
            // B: A with its middle changed (shared prefix and suffix), resized.
            std::string b = a;
            if (!b.empty()) b[b.size() / 2] = b[b.size() / 2] == 'C' ? 'G' : 'C';
            b.resize(size_t(n), 'T');
            haps.push_back(b);
        }
    }
    compareWholeMatrices<Scalar, Vector, T>(c.maxRead, c.maxHap, r, haps);
}

// A read copied from one end of the haplotype, random bases at the other,
// with qualities so high that cells off the alignment underflow to zero within
// a few positions: the strips next to the alignment are zero for a while and
// then receive cells from the row above them.
template <class Scalar, class Vector, class T>
void compareAroundZeroCells() {
    CaseMaker maker(2026);
    const std::string y = maker.randomBases(60), x = maker.randomBases(64);
    QualRead r;
    r.bases = y;
    for (size_t i = 0; i < y.size(); ++i) {
        r.base.push_back(90);
        r.ins.push_back(90);
        r.del.push_back(90);
        r.gcp.push_back(60);
    }
    compareWholeMatrices<Scalar, Vector, T>(60, 124, r, {y + x, x + y, y + x});
}

template <class Scalar, class Vector, class T>
void compareWholeMatricesOverCases() {
    // Read lengths around the vector widths (2, 4, 8) and one base; engines
    // sized exactly to the read (runs reaching past the read then reach into
    // the next row or the next matrix; with rows of a few cells, runs of the
    // first rows would start before the storage) or larger (the read's arrays
    // at the fixed stride); a read longer than the fixed stride allows;
    // matrices too small for the wavefront (grouped rows).
    const WaveCase cases[] = {
        {1, 1, 1, {1, 1, 1}},          {1, 12, 1, {12, 9, 12}},      {3, 12, 3, {12, 12, 12}},
        {7, 20, 7, {20, 17, 20}},      {8, 17, 8, {16, 17, 16}},     {9, 9, 9, {9, 5, 9}},
        {15, 40, 15, {40, 33, 40}},    {16, 16, 16, {16, 16, 16}},   {17, 40, 17, {40, 40, 40}},
        {33, 19, 33, {19, 19, 1, 19}}, {24, 30, 23, {30, 2, 30}},    {80, 100, 17, {100, 64, 100}},
        {80, 100, 80, {100, 99, 100}}, {150, 60, 150, {60, 57, 60}}, {530, 20, 530, {20, 18, 20}},
        {2, 60, 2, {60, 59, 60}},      {4, 40, 4, {40, 37, 40}},
    };
    unsigned seed = 1;
    for (const WaveCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "engine " << c.maxRead << " x " << c.maxHap << ", read " << c.readLen);
        compareWholeMatrices<Scalar, Vector, T>(c, seed++);
    }
    SCOPED_TRACE("cells underflowing to zero");
    compareAroundZeroCells<Scalar, Vector, T>();
}

}  // namespace

TEST(PairHMMEngine, HaplotypeMajorWavefrontMatchesTheScalarTwinOverWholeMatrices) {
    if (haveSse41()) {
        onFreshThread([] { compareWholeMatricesOverCases<EngineHR<float>, EngineHRSSE<float>, float>(); });
        onFreshThread([] { compareWholeMatricesOverCases<EngineHR<double>, EngineHRSSE<double>, double>(); });
    }
    if (haveAvx()) {
        onFreshThread([] { compareWholeMatricesOverCases<EngineHR<float>, EngineHRAVX<float>, float>(); });
        onFreshThread([] { compareWholeMatricesOverCases<EngineHR<double>, EngineHRAVX<double>, double>(); });
    }
    skipUnrunnableEngines();
}

}  // namespace PairHMMEngine_test
