// HapBamWriter driven the way the assembly callers drive it: per-engine
// copies write shard parts (regions flushed through the heap), the main
// writer joins them in shard order, interleaving a part's last records with
// the next part's first ones. The output must pass samtools
// quickcheck and samtools index (which refuses unsorted data) and hold the
// HAPLOTYPE records and realigned reads with their tags. RealignedRead's
// cigar cutting and placement are checked case by case.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcalgo/HapBamWriter.h"
#include "readdata/BamHeader.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "support/TestSupport.h"

namespace HapBamWriter_test {

using namespace olvex::test;

namespace {

std::string basesOf(int n, int seed) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ACGT"[(i * 7 + seed * 3 + i / 5) % 4];
    return s;
}

// A read owning its record.
std::unique_ptr<BAMRead> makeRead(const std::string& name, int tid, int pos, const std::string& cigarText,
                                  uint16_t flag = 0) {
    std::vector<uint32_t> cigar = cigarFromText(cigarText);
    int n = 0, span = 0;
    for (uint32_t e : cigar) {
        if (bam_cigar_consumes_query(bam_cigar_op(e))) n += int(bam_cigar_oplen(e));
        if (bam_cigar_consumes_ref(bam_cigar_op(e))) span += int(bam_cigar_oplen(e));
    }
    std::string bases = basesOf(n, pos);
    std::vector<uint8_t> quals(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) quals[size_t(i)] = uint8_t(20 + i % 20);
    BamRecordPtr b = makeBamRecord();
    bam_build_record(b.get(), name.c_str(), int(name.size()), flag, tid, pos, pos + span, 50, int(cigar.size()),
                     cigar.data(), -1, -1, 0, n, bases.c_str(), quals.data(), 0, nullptr);
    return std::make_unique<BAMRead>(b.get(), nullptr, false, 0);
}

// A haplotype record as the assembly callers make it (HapRead): named
// "HAPLOTYPE", first of a pair, mapping quality 60, the haplotype's bases
// matched over the region with the default indel qualities.
BamRecordPtr haplotypeRecord(int tid, int pos, const std::string& bases) {
    const int n = int(bases.size());
    const uint32_t cigar = uint32_t(n) << 4;
    std::vector<uint8_t> quals(bases.size(), uint8_t('N'));
    BamRecordPtr b = makeBamRecord();
    bam_build_record(b.get(), "HAPLOTYPE", 9, BAM_FREAD1, tid, pos, pos + n, 60, 1, &cigar, -1, pos, 0, n,
                     bases.c_str(), quals.data(), 0, nullptr);
    return b;
}

struct CutCase {
    const char* label;
    const char* readCigar;
    int readPos;
    int soff, eoff, sloc, eloc;
    bool softClipEnds;
    const char* cigar;
};

TEST(RealignedRead, CutToTheClipWindow) {
    const CutCase cases[] = {
        {"leadingClipReached", "10S20M", 100, 5, 20, 95, 110, false, "15M"},
        {"deletionInside", "10M5D10M", 100, 5, 15, 105, 120, false, "5M5D5M"},
        {"startsAtInsertion", "5M2I5M", 100, 5, 12, 105, 110, false, "2I5M"},
        {"startsAtInsertionClipped", "5M2I5M", 100, 5, 12, 105, 110, true, "2S5M"},
        {"trailingClipReached", "10M5S", 100, 5, 13, 105, 113, false, "8M"},
        {"clipsOutsideKept", "3S10M3S", 100, 3, 13, 100, 110, false, "10M"},
        {"hardClipsLeftOut", "2H10M2H", 100, 0, 10, 100, 110, false, "10M"},
        {"whole", "4M1I4M2D3M", 100, 0, 12, 100, 113, false, "4M1I4M2D3M"},
    };
    for (const CutCase& c : cases) {
        auto read = makeRead("r", 0, c.readPos, c.readCigar);
        ReadClip clip;
        clip.read = read.get();
        clip.soff = c.soff;
        clip.eoff = c.eoff;
        clip.sloc = Locus(c.sloc);
        clip.eloc = Locus(c.eloc);
        RealignedRead rr(clip, c.softClipEnds);
        EXPECT_EQ(rr.cigarString(), c.cigar) << c.label;
        EXPECT_EQ(rr.pos, c.sloc) << c.label;
        EXPECT_EQ(rr.end, c.eloc) << c.label;
        EXPECT_EQ(rr.len, c.eoff - c.soff) << c.label;
        EXPECT_EQ(rr.hapIndex, -1);
        EXPECT_EQ(std::string(rr.getSeq(), size_t(rr.len)),
                  std::string(read->getSeq() + c.soff, size_t(c.eoff - c.soff)))
            << c.label;
        EXPECT_EQ(rr.getQual()[0], read->getQual()[c.soff]) << c.label;
    }
}

struct PlaceCase {
    const char* label;
    const char* cigar;
    bool softClipEnds;
    int start, end;
    const char* want;
};

TEST(RealignedRead, PlacedOnTheReferenceWithANewCigar) {
    const PlaceCase cases[] = {
        {"leadingDeletion", "5D12M", false, 205, 217, "12M"},   {"insertionsAtEnds", "2I10M", true, 200, 210, "2S10M"},
        {"insertionsKept", "2I10M", false, 200, 210, "2I10M"},  {"bothEnds", "1I9M2I", true, 200, 209, "1S9M2S"},
        {"inner", "4M2D4M1I3M", false, 200, 213, "4M2D4M1I3M"},
    };
    for (const PlaceCase& c : cases) {
        auto read = makeRead("r", 0, 150, "3S12M");
        ReadClip clip;
        clip.read = read.get();
        clip.soff = 3;
        clip.eoff = 15;
        clip.sloc = 150;
        clip.eloc = 162;
        RealignedRead rr(clip, 200, cigarFromText(c.cigar), 1, c.softClipEnds);
        EXPECT_EQ(rr.cigarString(), c.want) << c.label;
        EXPECT_EQ(rr.pos, c.start) << c.label;
        EXPECT_EQ(rr.end, c.end) << c.label;
        EXPECT_EQ(rr.hapIndex, 1);
        EXPECT_EQ(rr.len, 12);
        EXPECT_EQ(std::string(rr.getSeq(), 12), std::string(read->getSeq() + 3, 12));
        // The clip now describes the new read.
        EXPECT_EQ(clip.read, &rr);
        EXPECT_EQ(clip.sloc, Locus(c.start));
        EXPECT_EQ(clip.eloc, Locus(c.end));
        EXPECT_EQ(clip.soff, 0);
        EXPECT_EQ(clip.eoff, 12);
    }
}

// ------------------------------------------------------------- the harness

struct Region {
    int tid;
    uint32_t start, end;
};

class Harness {
public:
    Harness() {
        BamHeader h(nullptr);
        chr1 = "chr1";
        chr2 = "chr2";
        Contig a, b;
        a.name = chr1.c_str();
        a.length = 100000;
        b.name = chr2.c_str();
        b.length = 100000;
        h.contigs = {a, b};
        main = std::make_unique<HapBamWriter>(h.makeHeaderRec(),
                                              std::map<std::string, std::string>{{"bam_compression", "1"}});
        reference = basesOf(5000, 1);
    }

    // One region's records into a copy: the reference haplotype and one
    // alternative, and reads overlapping the region (two of them at one
    // position on opposite strands, pushed reverse first).
    void writeRegion(HapBamWriter& copy, const Region& r, int tag) {
        copy.flush(r.start < 100 ? 0 : int(r.start) - 100);
        std::string refBases(reference.c_str() + r.start, r.end - r.start);
        std::string altBases = refBases;
        altBases[10] = altBases[10] == 'A' ? 'C' : 'A';
        const std::string* haps[] = {&refBases, &altBases};
        for (int h = 0; h < 2; ++h) {
            BamRecordPtr b = haplotypeRecord(r.tid, int(r.start), *haps[h]);
            addStringTag(b.get(), "ZH", haplotypeTag(r.start, r.end, h));
            copy.push(std::move(b));
        }
        struct R {
            const char* name;
            int offset;
            uint16_t flag;
        };
        const R reads[] = {{"rev", 20, BAM_FREVERSE}, {"fwd", 20, 0}, {"early", -30, 0}, {"late", 60, 0}};
        int k = 0;
        for (const R& rd : reads) {
            std::string name = std::string(rd.name) + "_" + std::to_string(tag);
            auto read = makeRead(name, r.tid, int(r.start) + rd.offset, "40M", rd.flag);
            ReadClip clip;
            clip.read = read.get();
            clip.soff = 0;
            clip.eoff = 40;
            clip.sloc = Locus(read->pos);
            clip.eloc = Locus(read->end);
            RealignedRead rr(clip, read->pos, cigarFromText("40M"), k % 2, false);
            BamRecordPtr b = makeBamRecord();
            rr.toBam(b.get());
            addStringTag(b.get(), "ZH", haplotypeTag(r.start, r.end, k % 2));
            addStringTag(b.get(), "ZR", realignedReadTag(r.start, r.end, k % 2, k));
            copy.push(std::move(b));
            ++k;
        }
        ++recordsPerRegion;
    }

    std::string chr1, chr2, reference;
    std::unique_ptr<HapBamWriter> main;
    int recordsPerRegion = 0;
};

// Shards in order, each with the regions that start inside it (a region
// belongs whole to its shard, so the last ones reach past the shard's end,
// before the next shard's first records): the joined parts are the one
// sorted stream that a single engine writes for all regions, which our index
// and samtools' answer alike.
TEST(HapBamWriter, PartsJoinedInRecordOrder) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    struct Shard {
        int tid;
        uint32_t end;
        std::vector<Region> regions;
    };
    // Region [980, 1180) of shard 0 and [1010, 1200) of shard 1 interleave
    // their records; shard 2 has no region; shard 4 is on the next contig.
    const std::vector<Shard> shards = {
        {0, 1000, {{0, 100, 300}, {0, 500, 700}, {0, 980, 1180}}},
        {0, 1300, {{0, 1010, 1200}, {0, 1250, 1450}}},
        {0, 1600, {}},
        {0, 100000, {{0, 1610, 1700}}},
        {1, 100000, {{1, 50, 250}, {1, 600, 800}}},
    };
    auto joined = [&](const std::string& out, bool sharded) {
        Harness hz;
        hz.main->open(out.c_str());
        HapBamWriter copy(*hz.main);
        EXPECT_TRUE(copy.isCopy);
        EXPECT_EQ(copy.header, hz.main->header);
        const std::string part = dir.file("part.bam");
        if (!sharded) copy.open(part.c_str());
        for (size_t s = 0; s < shards.size(); ++s) {
            if (sharded) copy.open(part.c_str());
            for (const Region& r : shards[s].regions) hz.writeRegion(copy, r, int(s));
            if (!sharded) continue;
            copy.close();
            hz.main->merge(part.c_str(), int(shards[s].end) - 100);
            struct stat st;
            EXPECT_NE(stat(part.c_str(), &st), 0) << "part left behind";
        }
        if (!sharded) {
            copy.close();
            hz.main->merge(part.c_str(), 2147483647);
        }
        hz.main->close();
    };
    const std::string single = dir.file("single.bam"), out = dir.file("haps.bam");
    joined(single, false);
    joined(out, true);

    CommandResult qc = run({"samtools", "quickcheck", "-v", out});
    EXPECT_EQ(qc.status, 0) << qc.out << qc.err;
    EXPECT_EQ(runOk({"samtools", "view", out}), runOk({"samtools", "view", single}));
    CommandResult ix = run({"samtools", "index", out, dir.file("check.bai")});
    EXPECT_EQ(ix.status, 0) << ix.err;
    // Our own index answers like samtools' one: whole contigs, windows over
    // every region written and past them, and beyond every record.
    std::vector<std::string> queries = {"chr1:5000-6000"};
    for (std::string contig : {"chr1", "chr2"}) {
        queries.push_back(contig);
        for (int from = 1; from <= 1601; from += 100)
            queries.push_back(contig + ":" + std::to_string(from) + "-" + std::to_string(from + 99));
    }
    int answered = 0;
    for (const std::string& q : queries) {
        CommandResult q1 = run({"samtools", "view", "-X", out, out + ".bai", q});
        CommandResult q2 = run({"samtools", "view", "-X", out, dir.file("check.bai"), q});
        EXPECT_EQ(q1.status, 0) << q1.err;
        EXPECT_EQ(q2.status, 0) << q2.err;
        EXPECT_EQ(q1.out, q2.out) << q;
        answered += !q1.out.empty();
    }
    EXPECT_EQ(answered, 22);

    CommandResult view = run({"samtools", "view", out});
    ASSERT_EQ(view.status, 0) << view.err;
    std::istringstream lines(view.out);
    std::string line;
    std::vector<std::string> names;
    std::map<std::string, int> perRegion;
    int haplotypes = 0, zr = 0;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::istringstream fs(line);
        std::string field;
        while (std::getline(fs, field, '\t')) f.push_back(field);
        names.push_back(f[0]);
        std::string tag;
        for (size_t i = 11; i < f.size(); ++i) {
            if (f[i].rfind("ZH:Z:", 0) == 0) tag = f[i].substr(5);
            if (f[i].rfind("ZR:Z:", 0) == 0) {
                ++zr;
                EXPECT_EQ(f[i].rfind("ZR:Z:" + tag + "_R", 0), 0u) << line;
            }
        }
        ASSERT_FALSE(tag.empty()) << line;
        perRegion[f[2] + ":" + tag.substr(0, tag.find("_H"))]++;
        if (f[0] == "HAPLOTYPE") {
            ++haplotypes;
            EXPECT_EQ(f[1], "64");
            EXPECT_EQ(f[4], "60");
        }
    }
    // Every region once: two haplotypes and four reads each.
    const std::map<std::string, int> want = {{"chr1:A100_300", 6},   {"chr1:A500_700", 6},   {"chr1:A980_1180", 6},
                                             {"chr1:A1010_1200", 6}, {"chr1:A1250_1450", 6}, {"chr1:A1610_1700", 6},
                                             {"chr2:A50_250", 6},    {"chr2:A600_800", 6}};
    EXPECT_EQ(perRegion, want);
    EXPECT_EQ(haplotypes, 16);
    EXPECT_EQ(zr, 32);
    // Forward before reverse at one position.
    auto fwd = std::find(names.begin(), names.end(), "fwd_4");
    auto rev = std::find(names.begin(), names.end(), "rev_4");
    ASSERT_NE(fwd, names.end());
    ASSERT_NE(rev, names.end());
    EXPECT_LT(fwd, rev);
}

TEST(HapBamWriter, HeapOrder) {
    std::vector<BamRecordPtr> recs;
    auto make = [&recs](int tid, int pos, const char* name, uint16_t flag, const char* bases = "ACGTACGTAC") {
        BamRecordPtr b = makeBamRecord();
        uint32_t c = 10u << 4;
        bam_build_record(b.get(), name, int(strlen(name)), flag, tid, pos, pos + 10, 30, 1, &c, -1, -1, 0, 10, bases,
                         nullptr, 0, nullptr);
        recs.push_back(std::move(b));
    };
    make(1, 5, "a", 0);
    make(0, 9, "a", 0);
    make(0, 5, "b", 0);
    make(0, 5, "a", 16);
    make(0, 5, "a", 0);
    make(0, 5, "a", 64);
    // Two haplotypes of one region differ in their bases alone.
    make(0, 5, "a", 0, "ACGTACGTTC");
    // Expected: (0,5,a,0) (0,5,a,0,...TTC) (0,5,a,64) (0,5,b,0) (0,5,a,16)
    // (0,9) (1,5).
    std::vector<int> order = {4, 6, 5, 2, 3, 1, 0};
    for (size_t i = 0; i + 1 < order.size(); ++i) {
        EXPECT_TRUE(recordAfter(recs[size_t(order[i + 1])].get(), recs[size_t(order[i])].get())) << i;
        EXPECT_FALSE(recordAfter(recs[size_t(order[i])].get(), recs[size_t(order[i + 1])].get())) << i;
    }
}

}  // namespace

}  // namespace HapBamWriter_test
