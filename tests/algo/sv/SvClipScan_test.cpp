// Somrearr's soft-clip breakpoint scan on hand-made reads around one
// junction: which clips make a candidate, how other reads support, shift or
// veto it, and the data line it becomes.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "algo/sv/SvScan.h"
#include "base/coop/thread_coop.h"
#include "readdata/BamInputSet.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

namespace SvClipScan_test {

using namespace olvex::test;

namespace {

constexpr uint32_t kJunction = 1000;  // 0-based first base of the reference side

// A reference, a foreign text X joined to it at kJunction, and reads cut
// from the joined genome: leading clips (X before the junction, reference
// from it on) and trailing clips (reference up to the junction, then X).
struct ClipRig {
    BamInputSet set;
    ReadGroup tumor, normal;
    std::string ref = randomBases(4000, 7);
    std::string foreign = randomBases(200, 8);
    std::deque<std::string> texts;
    std::deque<std::vector<uint32_t>> cigars;
    std::deque<Read> reads;

    ClipRig() {
        set.contigs.resize(1);
        set.contigs[0].name = "chrT";
        tumor.sampleIndex = 0;
        normal.sampleIndex = 1;
        tumor.inputSet = normal.inputSet = &set;
    }
    Read& make(const std::string& seq, int32_t pos, const std::string& cigar, bool isTumor, uint8_t mapq) {
        texts.push_back(seq);
        cigars.push_back(cigarFromText(cigar));
        Read& r = reads.emplace_back();
        r.name = "r";
        r.seq = texts.back().data();
        r.len = int32_t(seq.size());
        r.pos = pos;
        r.tid = 0;
        r.mapq = mapq;
        r.cigar = cigars.back().data();
        r.nCigar = int32_t(cigars.back().size());
        int32_t span = 0;
        for (uint32_t e : cigars.back()) {
            const uint32_t op = e & 0xf;
            if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8) span += int32_t(e >> 4);
        }
        r.end = pos + span;
        r.readGroup = isTumor ? &tumor : &normal;
        return r;
    }
    // `clip` bases of X ending at the junction, then `anchor` reference
    // bases from it; aligned `shift` bases later, the clip takes in that
    // many reference bases.
    Read& lead(int clip, int anchor, bool isTumor = true, uint8_t mapq = 60, int shift = 0,
               const std::string& tail = "") {
        const std::string seq =
            foreign.substr(foreign.size() - size_t(clip - shift)) + ref.substr(kJunction, size_t(anchor + shift));
        return make(seq, int32_t(kJunction) + shift, std::to_string(clip) + "S" + std::to_string(anchor) + "M" + tail,
                    isTumor, mapq);
    }
    // `anchor` reference bases up to the junction, then `clip` bases of X.
    Read& trail(int clip, int anchor, bool isTumor = true, uint8_t mapq = 60, const std::string& tail = "") {
        const std::string seq =
            ref.substr(kJunction - size_t(anchor), size_t(anchor)) + foreign.substr(0, size_t(clip));
        return make(seq, int32_t(kJunction) - anchor, std::to_string(anchor) + "M" + std::to_string(clip) + "S" + tail,
                    isTumor, mapq);
    }
    // A read aligned without clips over [pos, pos + seq length).
    Read& plain(const std::string& seq, int32_t pos, bool isTumor) {
        return make(seq, pos, std::to_string(seq.size()) + "M", isTumor, 60);
    }
    ReadList list() {
        ReadList l;
        for (Read& r : reads) l.push_back(&r);
        return l;
    }
};

struct Scanned {
    std::string lines;
    std::vector<SvClipScan::Record> records;
};

Scanned scan(ClipRig& rig, const Somrearr::OncoSVAlgoParam& param, uint32_t from = 500, uint32_t to = 1500,
             thread_coop* pool = nullptr) {
    SvClipScan s;
    const std::string lines = streamText([&](FILE* out) {
        s.scan("chrT", from, to, rig.list(), param, 0, from > 150 ? from - 150 : 0, to + 150, pool, out);
    });
    return {lines, s.records};
}

}  // namespace

// Which clipped reads make a candidate at the junction.
TEST(SvClipScan, ClipCases) {
    struct Case {
        const char* what;
        std::function<void(ClipRig&, Somrearr::OncoSVAlgoParam&)> build;
        const char* expected;  // "type count" of each record, blank-separated; "" for none
    };
    const Case cases[] = {
        {"15-base clips with 10-base anchors are too long for them",
         [](ClipRig& g, auto&) {
             g.lead(15, 10);
             g.lead(15, 10);
         },
         ""},
        {"15-base clips with 11-base anchors",
         [](ClipRig& g, auto&) {
             g.lead(15, 11);
             g.lead(15, 11);
         },
         "L2"},
        {"one clipped read is not enough at init_min_read_support 1", [](ClipRig& g, auto&) { g.lead(30, 70); }, ""},
        {"one clipped read is enough at init_min_read_support 0",
         [](ClipRig& g, auto& p) {
             g.lead(30, 70);
             p.init_min_read_support = 0;
         },
         "L1"},
        {"clips that disagree",
         [](ClipRig& g, auto&) {
             g.lead(30, 70);
             Read& r = g.lead(30, 70);
             std::string& seq = g.texts.back();
             seq[10] = seq[10] == 'A' ? 'C' : 'A';
             r.seq = seq.data();
         },
         ""},
        {"clips shorter than min_mut_len",
         [](ClipRig& g, auto&) {
             g.lead(9, 90);
             g.lead(9, 90);
         },
         ""},
        {"trailing clips",
         [](ClipRig& g, auto&) {
             g.trail(30, 70);
             g.trail(20, 80);
             g.trail(25, 75);
         },
         "R3"},
        {"normal reads never contribute clips",
         [](ClipRig& g, auto&) {
             g.lead(30, 70, false);
             g.lead(30, 70, false);
         },
         ""},
        {"mapping quality 255 outside syn mode",
         [](ClipRig& g, auto&) {
             g.lead(30, 70, true, 255);
             g.lead(30, 70, true, 255);
         },
         ""},
        {"mapping quality 255 in syn mode",
         [](ClipRig& g, auto& p) {
             g.lead(30, 70, true, 255);
             g.lead(30, 70, true, 255);
             p.syn_mode = 1;
             p.min_read_support = 1;
         },
         "L2"},
        {"syn mode needs more than min_read_support reads at the locus",
         [](ClipRig& g, auto& p) {
             g.lead(30, 70);
             g.lead(30, 70);
             p.syn_mode = 1;
         },
         ""},
        {"a soft clip before a hard clip is not a trailing clip",
         [](ClipRig& g, auto&) {
             g.trail(30, 70, true, 60, "5H");
             g.trail(30, 70, true, 60, "5H");
         },
         ""},
        {"clips at different positions join one locus within max_locus_gap",
         [](ClipRig& g, auto& p) {
             g.lead(30, 70);
             // Aligned one base later: its clip is one base longer.
             g.lead(31, 69, true, 60, 1);
             p.max_locus_gap = 2;
         },
         "L2"},
        {"an unclipped tumor read carrying the clip adds to the count",
         [](ClipRig& g, auto&) {
             g.lead(30, 70);
             g.lead(30, 70);
             g.plain(g.foreign.substr(g.foreign.size() - 20) + g.ref.substr(kJunction, 80), int32_t(kJunction) - 20,
                     true);
         },
         "L3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClipRig rig;
        Somrearr::OncoSVAlgoParam param;
        c.build(rig, param);
        testing::internal::CaptureStderr();
        const Scanned s = scan(rig, param);
        testing::internal::GetCapturedStderr();
        std::string got;
        for (const SvClipScan::Record& r : s.records) {
            if (!got.empty()) got += " ";
            got += r.type + std::to_string(r.count);
            EXPECT_EQ(r.position, kJunction);
        }
        EXPECT_EQ(got, c.expected);
    }
}

// A clip whose read starts before the processed window belongs to the
// window holding its start; one ending after it to the window holding its
// end. Neighbouring windows report it exactly once.
TEST(SvClipScan, ClipsAtWindowEdges) {
    ClipRig rig;
    rig.lead(30, 70);
    rig.lead(30, 70);
    rig.trail(30, 70);
    rig.trail(30, 70);
    const Somrearr::OncoSVAlgoParam param;
    EXPECT_EQ(scan(rig, param, 500, kJunction).records.size(), 1u);  // the trailing clips end at kJunction
    EXPECT_EQ(scan(rig, param, 500, kJunction).records[0].type, 'R');
    EXPECT_EQ(scan(rig, param, kJunction, 1500).records.size(), 1u);
    EXPECT_EQ(scan(rig, param, kJunction, 1500).records[0].type, 'L');
    EXPECT_EQ(scan(rig, param, kJunction + 1, 1500).records.size(), 0u);
    EXPECT_EQ(scan(rig, param, 500, kJunction - 1).records.size(), 0u);
}

// A soft clip in the middle of the cigar is named on standard error.
TEST(SvClipScan, MiddleSoftClipIsReported) {
    ClipRig rig;
    rig.trail(30, 70, true, 60, "5H").name = "mid1";
    testing::internal::CaptureStderr();
    scan(rig, Somrearr::OncoSVAlgoParam());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Read mid1 has soft clips in the middle!");
}

// The data line of a candidate: POS one past the 0-based breakpoint, end one
// further, the longest agreeing anchor as ref, the tumor depth at the
// breakpoint.
TEST(SvClipScan, DataLine) {
    ClipRig rig;
    rig.lead(15, 11, true, 40);
    rig.lead(12, 60, true, 30);
    rig.plain(rig.ref.substr(kJunction - 50, 100), int32_t(kJunction) - 50, true);
    rig.plain(rig.ref.substr(kJunction - 120, 100), int32_t(kJunction) - 120, true);  // ends before the junction
    const Scanned s = scan(rig, Somrearr::OncoSVAlgoParam());
    const std::string alt = rig.foreign.substr(rig.foreign.size() - 15);
    EXPECT_EQ(s.lines, "chrT\t1001\t*\t*\t*\t*\t*\tend=1002;rct=2;type=L;ref=" + rig.ref.substr(kJunction, 60) +
                           ";alt=" + alt + ";tmapq=70;rd=3\n");
}

// Reads of the other sample: one carrying the junction vetoes the candidate
// however many tumor reads support it; one agreeing with a few clip bases
// next to the breakpoint moves it that far into the clip.
TEST(SvClipScan, NormalReads) {
    {
        SCOPED_TRACE("veto");
        ClipRig rig;
        for (int i = 0; i < 4; ++i) rig.lead(30, 70);
        rig.plain(rig.foreign.substr(rig.foreign.size() - 40) + rig.ref.substr(kJunction, 60), int32_t(kJunction) - 40,
                  false);
        EXPECT_EQ(scan(rig, Somrearr::OncoSVAlgoParam()).lines, "");
    }
    {
        SCOPED_TRACE("three agreeing bases");
        ClipRig rig;
        for (int i = 0; i < 3; ++i) rig.lead(30, 70);
        // Reference bases, except that the three before the junction are the
        // clip's last three and the one before them differs from the clip.
        std::string seq = rig.ref.substr(kJunction - 50, 100);
        const std::string clip = rig.foreign.substr(rig.foreign.size() - 30);
        seq.replace(47, 3, clip.substr(27));
        seq[46] = clip[26] == 'A' ? 'C' : 'A';
        rig.plain(seq, int32_t(kJunction) - 50, false);
        const Scanned s = scan(rig, Somrearr::OncoSVAlgoParam());
        ASSERT_EQ(s.records.size(), 1u);
        EXPECT_EQ(s.records[0].position, kJunction - 3);
        EXPECT_EQ(std::string(s.records[0].alt, size_t(s.records[0].altLen)), clip.substr(0, 27));
        EXPECT_EQ(std::string(s.records[0].refHead, size_t(s.records[0].refHeadLen)), clip.substr(27));
    }
}

// More than 100 candidates in one window: the support checks run as pool
// tasks and give what the inline checks give.
TEST(SvClipScan, PoolTasks) {
    ClipRig rig;
    rig.ref = randomBases(40000, 9);
    rig.foreign = randomBases(40000, 10);
    const int loci = 130;
    for (int i = 0; i < loci; ++i) {
        const uint32_t p = 1000 + uint32_t(i) * 150;
        for (int k = 0; k < 2; ++k) {
            const std::string seq = rig.foreign.substr(p - 30, 30) + rig.ref.substr(p, 70);
            rig.make(seq, int32_t(p), "30S70M", true, 60);
        }
        // Every fifth locus has a normal read carrying its junction.
        if (i % 5 == 0) rig.plain(rig.foreign.substr(p - 20, 20) + rig.ref.substr(p, 80), int32_t(p) - 20, false);
    }
    const Somrearr::OncoSVAlgoParam param;
    const Scanned inline_ = scan(rig, param, 900, 21000);
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.startWorker([] {});
    const Scanned pooled = scan(rig, param, 900, 21000, &pool);
    pool.stopWorkers();
    EXPECT_EQ(inline_.records.size(), size_t(loci - loci / 5));
    EXPECT_EQ(pooled.lines, inline_.lines);
}

}  // namespace SvClipScan_test
