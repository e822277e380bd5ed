/*
 * Builds random contigs and variants, has engines write them shard by shard into temporary VCF
 * parts, and joins the parts into one output. makeGvcfFixture makes the data and traverse runs a
 * GvcfTestAlgo over it; an engine goes through start, step over ascending ranges, and stop, and
 * accumulate then merges the returned Result and deletes its part. An engine's open GQBlock
 * doubles as a marker: start < end means that positions are held, end < start that a variant
 * covers [end, start). Engines on several threads read the fixture without a lock, so it must not
 * change during a run.
 */
#pragma once
// A test caller run by the traversal for GVCF output: random contigs
// whose positions carry a reference-confidence GQ, depth and PL row, with
// non-overlapping variants, cut into shards that engines on several threads
// turn into part files the way a variant-calling engine does (GQ bands folded
// into reference blocks, the shard's first completed block and its open block
// kept out of the part), appended in shard order through a GVCFWriter (or a
// VCFSplitWriter) by the Merger.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "base/coop/thread_coop.h"
#include "main/RunOptions.h"
#include "main/Walker.h"
#include "main/WorkList.h"
#include "readdata/FastaReference.h"
#include "readdata/IntervalList.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/vcf/GVCFWriter.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "support/TestSupport.h"
#include "support/TraversalSupport.h"

namespace olvex::test {

// end is start plus the length of ref, so an SNV at 10 spans [10, 11) and a three-base REF [10,
// 13).
struct GVariant {
    uint32_t start = 0, end = 0;  // 0-based span of REF
    std::string ref, alt, info;
};

struct GContig {
    std::string name;
    uint32_t length = 0;
    std::string bases;
    std::vector<int32_t> gq, dp, pl2;  // per position; the PL row is (0, gq, pl2)
    std::vector<GVariant> variants;    // sorted, not overlapping
};

struct GvcfFixture {
    std::vector<GContig> contigs;
    std::vector<std::string> samples;
    std::string header;
};

// Upper GQ bounds of the bands; a GQ falls into [previous bound, bound).
inline const std::vector<int>& testBands() {
    // Must stay sorted for the binary search in addRefConfidence, and the last bound must exceed
    // 99, the GQ cap there, or the search could end past the list. GQ 25 falls into [20, 30), GQ
    // 99 into [99, 100).
    static const std::vector<int> bounds = {1, 2, 3, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 99, 100};
    return bounds;
}

// `stretches`: [start, end) runs per contig that stay in the band of GQ 99
// with no variant (a partial output inside one gets no record at all).
inline GvcfFixture makeGvcfFixture(
    uint32_t seed, const std::vector<std::pair<std::string, uint32_t>>& contigs, int samples = 1,
    const std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>>& stretches = {},
    uint32_t variantEvery = 700) {
    // All values come from this one generator, so adding or removing a draw changes everything
    // generated after it.
    std::mt19937 rng(seed);
    GvcfFixture f;
    for (int s = 0; s < samples; ++s) f.samples.push_back("S" + std::to_string(s + 1));
    static const char kBases[] = "ACGTacgtNR";
    const auto& bounds = testBands();
    for (const auto& [name, length] : contigs) {
        GContig c;
        c.name = name;
        c.length = length;
        c.bases.resize(length);
        c.gq.resize(length);
        c.dp.resize(length);
        c.pl2.resize(length);
        for (uint32_t p = 0; p < length; ++p) c.bases[p] = kBases[rng() % 100 < 95 ? rng() % 4 : 4 + rng() % 6];
        // Marks the requested stretches. They are not clipped, so each must end at or before the
        // contig's length.
        std::vector<bool> still(length, false);
        auto it = stretches.find(name);
        if (it != stretches.end())
            for (auto [b, e] : it->second)
                for (uint32_t p = b; p < e; ++p) still[p] = true;
        for (uint32_t p = 0; p < length;) {
            // One run in eight is up to 2000 positions long, the others up to 120. A run keeps to
            // one band: for band 5, lo is 10 and hi is 20, so its GQs are 10 to 19.
            uint32_t len = 1 + (rng() % 8 == 0 ? rng() % 2000 : rng() % 120);
            size_t band = rng() % bounds.size();
            int lo = band ? bounds[band - 1] : 0, hi = bounds[band];
            bool flat = rng() % 3 == 0;
            int flatGq = lo + (int)(rng() % (hi - lo));
            for (uint32_t q = p; q < std::min(length, p + len); ++q) {
                int g = still[q] ? 99 : flat ? flatGq : lo + (int)(rng() % (hi - lo));
                c.gq[q] = g;
                c.dp[q] = still[q] ? 30 : (int)(rng() % 70);
                // At least 5 above the GQ, which makes pl2 the largest value of the PL row.
                c.pl2[q] = g + 5 + (int)(rng() % 400);
            }
            p += len;
        }
        // Variants: SNVs, insertions and deletions, some at the contig ends
        // and some back to back.
        uint32_t p = rng() % 2 ? 0 : rng() % 50;
        // p only moves forward and goes to v.end after a variant, which keeps the list sorted and
        // free of overlaps, as the binary search in Engine::start and the loop in step need.
        while (p < length) {
            if (still[p]) {
                ++p;
                continue;
            }
            // 0 to 5 are SNVs, 6 and 7 insertions, 8 and 9 deletions with a REF of 2 to 41 bases,
            // or up to 601 in one of five.
            int kind = rng() % 10;
            uint32_t len = kind < 6 ? 1 : kind < 8 ? 1 : 2 + rng() % (rng() % 5 == 0 ? 600 : 40);
            len = std::min(len, length - p);
            // A variant that touches a stretch anywhere is dropped whole, since even a deletion's
            // tail would break the stretch.
            bool clear = true;
            for (uint32_t q = p; q < p + len; ++q) clear = clear && !still[q];
            if (clear) {
                GVariant v;
                v.start = p;
                v.end = p + len;
                v.ref = c.bases.substr(p, len);
                // REF is upper-cased and what is not A, C, G or T becomes N: the bases acR give
                // ACN.
                for (char& b : v.ref)
                    b = "ACGTN"[std::string("ACGT").find((char)toupper(b)) == std::string::npos
                                    ? 4
                                    : std::string("ACGT").find((char)toupper(b))];
                if (kind < 6)
                    v.alt = v.ref[0] == 'A' ? "G" : "A";
                else if (kind < 8)
                    v.alt = v.ref + "TT";
                else
                    v.alt = v.ref.substr(0, 1);
                v.info = rng() % 3 ? "." : "DP=" + std::to_string(rng() % 90) + ";AF=0.50";
                c.variants.push_back(v);
                p = v.end;
            }
            // One time in four nothing is added, so the next variant may start right where this
            // one ended. Otherwise 1 to 2 * variantEvery bases are skipped, about variantEvery on
            // average.
            p += rng() % 4 == 0 ? 0 : 1 + rng() % (2 * variantEvery);
        }
        f.contigs.push_back(std::move(c));
    }
    f.header =
        "##fileformat=VCFv4.2\n"
        "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this location\">\n"
        "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
        "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Read depth\">\n"
        "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Minimum depth in the block\">\n"
        "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Phred-scaled genotype likelihoods\">\n"
        "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">\n"
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"
        "##INFO=<ID=LONG,Number=1,Type=String,Description=\"A long text\">\n"
        "##INFO=<ID=RECID,Number=1,Type=Integer,Description=\"ID to link records split by sample\">\n";
    for (const auto& c : f.contigs)
        f.header += "##contig=<ID=" + c.name + ",length=" + std::to_string(c.length) + ">\n";
    f.header += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    for (const auto& s : f.samples) f.header += "\t" + s;
    f.header += "\n";
    return f;
}

inline std::vector<Contig> gvcfContigList(const GvcfFixture& f) {
    std::vector<Contig> list;
    // The names are pointers into the fixture's strings, valid only while the fixture is neither
    // changed nor destroyed.
    for (const auto& c : f.contigs) list.push_back(Contig{c.name.c_str(), 0, (int32_t)c.length});
    return list;
}

// Writes the shards' parts like a variant caller's engine, through a clone of
// the algo's writer.
class GvcfTestAlgo : public Algo {
public:
    // Has both bases so that one object can pass through the traversal as an Algo::Result and
    // carry the head and tail blocks to the writer.
    struct Result : public Algo::Result, public GVCFWriter::Result {
        std::string part;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(AlgoContext* c, GvcfTestAlgo* a) : Algo::Engine(c, a), owner(a), writer(a->writer->clone()) {}

        void start() override {
            Algo::Engine::start();
            result = std::make_unique<Result>();
            result->part = tempfile(owner->output, owner->suffix);
            writer->open(result->part.c_str());
            writer->beginContig(ctx->shard.contig);
            contig = &owner->contigFor(ctx->shard.contig);
            // UINT32_MAX says that this shard has finished no block and written no variant yet.
            emptyAt(head, UINT32_MAX);
            emptyAt(block, 0);
            if (owner->awareOfEarlierVariants) {
                // A variant of an earlier shard that covers this shard's
                // start leaves the block waiting behind it, as it would in
                // one engine that had written it.
                for (const GVariant& v : contig->variants)
                    if (v.start < ctx->shard.start && v.end > ctx->shard.start) {
                        // For a deletion [95, 110) and a shard from 100, end becomes 95 and start
                        // 110, so addRefConfidence begins at 110 and not inside the deletion.
                        block.end = v.start;
                        block.start = v.end;
                        block.bases.assign(1, v.end < contig->length ? contig->bases[v.end] : '.');
                    }
            }
            // A variant belongs to the shard that holds its start, so one that starts at the
            // shard's end is left to the next shard.
            nextVariant = std::lower_bound(contig->variants.begin(), contig->variants.end(), ctx->shard.start,
                                           [](const GVariant& v, uint32_t p) { return v.start < p; }) -
                          contig->variants.begin();
        }

        void step(uint32_t from, uint32_t to) override {
            uint32_t cursor = from;
            // nextVariant is kept between steps, so the ranges must come in ascending order.
            while (nextVariant < contig->variants.size() && contig->variants[nextVariant].start < to) {
                const GVariant& v = contig->variants[nextVariant++];
                if (owner->gvcf && cursor < v.start) addRefConfidence(cursor, v.start);
                emitVariant(v);
                // Not v.end: the waiting block makes addRefConfidence skip the rest of a deletion,
                // also when the deletion runs on into the next step.
                cursor = v.start + 1;
            }
            if (owner->gvcf && cursor < to) addRefConfidence(cursor, to);
        }

        Algo::Result* stop() override {
            // At the contig's end no later shard can extend the open block, so it is finished
            // here.
            if (holds(block) && ctx->shard.end == contig->length) flushBlock();
            if (head.start == UINT32_MAX) {
                if (holds(block)) {
                    // The whole shard is one open block. It goes out as the tail, with an empty
                    // head at its start.
                    emptyAt(head, block.start);
                } else {
                    // Nothing was produced, for example when a deletion from an earlier shard
                    // covers all of this one.
                    emptyAt(head, ctx->shard.end);
                    emptyAt(block, ctx->shard.end);
                }
            }
            std::swap(result->headBlock, head);
            std::swap(result->tailBlock, block);
            emptyAt(head, 0);
            emptyAt(block, 0);
            // The head and tail must be in the result before this call, and the part must be
            // closed before accumulate merges it.
            writer->endContig(result.get());
            writer->close();
            return result.release();
        }

    private:
        static bool holds(const GQBlock& b) { return b.start < b.end; }
        static void emptyAt(GQBlock& b, uint32_t at) {
            b.reset();
            b.start = b.end = at;
        }

        void writeLine(const std::string& line, uint32_t beg, uint32_t end) {
            // The guard lives to the end of the function and so encloses the write.
            VCFWriter::IndexEntryGuard guard(writer.get(), beg, end);
            if (writer->out->write(line.data(), line.size()) != (ssize_t)line.size())
                throw std::runtime_error("failed to write to temp file");
        }

        void flushBlock() {
            uint32_t oldEnd = block.end;
            // The first finished block may continue the previous shard's tail, so it is kept for
            // the merge and not written. If [100, 150) finishes first, it becomes head, and block
            // is left empty at 150, where the next positions join on.
            if (head.start == UINT32_MAX) {
                std::swap(head, block);
            } else {
                VCFRecord rec = block.toRecord(contig->name, owner->fixture.samples[0]);
                line.clear();
                rec.appendText(line, {owner->fixture.samples[0]});
                writeLine(line, rec.pos, rec.end);
            }
            emptyAt(block, oldEnd);
        }

        void emitVariant(const GVariant& v) {
            // The open block lies before the variant, so it has to go out first. If there is
            // neither a block nor a head, an empty head is set; otherwise the block after this
            // variant would be taken for the head and leave the part, although it belongs behind
            // the variant.
            if (holds(block))
                flushBlock();
            else if (head.start == UINT32_MAX)
                emptyAt(head, v.start);
            line = contig->name + "\t" + std::to_string(v.start + 1) + "\t.\t" + v.ref + "\t" + v.alt +
                   "\t50.00\tPASS\t" + v.info + "\tGT:DP:GQ:PL";
            for (size_t s = 0; s < owner->fixture.samples.size(); ++s) {
                // The sample values depend on the position and sample index alone, so they are the
                // same for any sharding. Start 0 and sample 0 give h = 0 and the column
                // 0/1:0:0:0,0,100.
                uint32_t h = (v.start * 2654435761u) ^ (uint32_t)(s * 40503u);
                static const char* kGt[] = {"0/1", "1/1", "0/0", "./."};
                line += std::string("\t") + kGt[h % 4] + ":" + std::to_string(h % 61) + ":" + std::to_string(h % 99) +
                        ":" + std::to_string(h % 7 * 10) + ",0," + std::to_string(100 + h % 300);
            }
            line += "\n";
            writeLine(line, v.start, v.end);
            block.end = v.start;
            block.start = v.end;
            block.bases.assign(1, v.end < contig->length ? contig->bases[v.end] : '.');
        }

        void addRefConfidence(uint32_t from, uint32_t to) {
            uint32_t p;
            // Waiting behind a variant: positions before block.start are covered by it and get no
            // reference confidence.
            if (block.end < block.start) {
                if (to <= block.start) return;
                block.end = block.start;
                block.bases.clear();
                block.start = std::max(from, block.start);
                p = block.start;
            } else {
                // Positions up to block.end were added before. A range that touches or overlaps
                // the block continues it; one behind a gap closes it and starts a new one.
                if (to <= block.end) return;
                if (from <= block.end) {
                    p = block.end;
                } else {
                    if (holds(block)) flushBlock();
                    block.start = from;
                    p = from;
                }
            }
            const auto& bounds = testBands();
            for (; p < to; ++p) {
                int gq = std::min(contig->gq[p], 99);
                // Leaving the band closes the block before p. A block that starts at p holds
                // nothing yet and only gets its band.
                if (gq < block.bandLow || gq >= block.bandHigh) {
                    block.end = p;
                    if (block.start < p) flushBlock();
                    size_t k = std::upper_bound(bounds.begin(), bounds.end(), gq) - bounds.begin();
                    block.bandHigh = bounds[k];
                    block.bandLow = k ? bounds[k - 1] : 0;
                    block.start = p;
                }
                block.GQs.push_back(gq);
                block.DPs.push_back(contig->dp[p]);
                if (block.minPL.empty()) block.minPL.assign(3, INT_MAX);
                // Uses the uncapped GQ and keeps the minimum per genotype: rows (0, 30, 400) and
                // (0, 35, 90) give (0, 30, 90).
                int32_t row[3] = {0, contig->gq[p], contig->pl2[p]};
                for (int g = 0; g < 3; ++g) block.minPL[g] = std::min(block.minPL[g], row[g]);
                block.bases.push_back(contig->bases[p]);
            }
            block.end = to;
        }

        GvcfTestAlgo* owner;
        std::unique_ptr<VCFWriter> writer;
        std::unique_ptr<Result> result;
        const GContig* contig = nullptr;
        size_t nextVariant = 0;
        GQBlock head, block;
        std::string line;
    };

    GvcfTestAlgo(AlgoContext* c, const GvcfFixture& f, std::unique_ptr<GVCFWriter> w, std::string out, bool isGvcf)
        : Algo(c, "GvcfTest"), fixture(f), writer(std::move(w)), output(std::move(out)), gvcf(isGvcf) {
        modeMask = modeBit(TRAVERSAL_MODE) | modeBit(SHARDED_TRAVERSAL_MODE);
        // The length of the output's extension, for tempfile: 7 for .vcf.gz, otherwise 4.
        suffix = output.size() > 7 && output.compare(output.size() - 7, 7, ".vcf.gz") == 0 ? 7 : 4;
    }

    const GContig& contigFor(const char* name) const {
        for (const auto& c : fixture.contigs)
            if (c.name == name) return c;
        throw std::runtime_error("no such contig");
    }

    // Opens the writer (a split writer is opened by the caller) and writes
    // the header.
    void open() override {
        Algo::open();
        if (!writer->out) writer->open(output.c_str());
        writer->index->setContigs(gvcfContigList(fixture));
        VCFHeader header;
        header.readText(fixture.header);
        writer->writeHeader(header);
    }
    void close() override { writer->close(); }
    Engine* newEngine(AlgoContext* c, int) override { return new Engine(c, this); }
    void accumulate(const Shard*, Algo::Result* r) override {
        // Takes over the object that stop released. The part is deleted only after its merge.
        std::unique_ptr<Result> result(dynamic_cast<Result*>(r));
        writer->mergeTempFile(result.get(), result->part.c_str());
        unlink(result->part.c_str());
    }

    // Held by reference, so the fixture must outlive the algo.
    const GvcfFixture& fixture;
    std::unique_ptr<GVCFWriter> writer;
    std::string output;
    bool gvcf;
    // When false, engines ignore a deletion that reaches in from an earlier shard and start their
    // blocks at the shard's start.
    bool awareOfEarlierVariants = true;
    int suffix = 4;
};

struct ShardRegion {
    std::string contig;
    uint32_t start = 0, end = 0;
};

// The whole genome of the fixture as regions.
inline std::vector<ShardRegion> wholeGenome(const GvcfFixture& f) {
    std::vector<ShardRegion> r;
    for (const auto& c : f.contigs) r.push_back({c.name, 0, c.length});
    return r;
}

// A reference of N bases with the fixture's contigs, for the traversal's
// Walkers (which need a reference or reads); one per fixture and process.
inline std::string fixtureReference(const GvcfFixture& f) {
    static TempDir dir;
    static std::mutex m;
    static std::map<const GvcfFixture*, std::string> made;
    // The lock also covers the writing, so a second caller waits for a complete file. The key is
    // the fixture's address, so a fixture must keep its address and contigs for the life of the
    // process.
    std::lock_guard<std::mutex> lock(m);
    auto it = made.find(&f);
    if (it != made.end()) return it->second;
    std::string fa = dir.file("ref" + std::to_string(made.size()) + ".fa");
    std::vector<std::pair<std::string, uint32_t>> contigs;
    for (const auto& c : f.contigs) contigs.emplace_back(c.name, c.length);
    writeNReference(fa, contigs);
    made[&f] = fa;
    return fa;
}

// The run's traversal over `regions` (the whole genome, or the shard
// regions of a sharded traversal): shards of `shardSize`, one Walker per
// thread on a task pool, results merged in shard order while later shards
// are still being written.
inline void traverse(GvcfTestAlgo& algo, AlgoContext& runCtx, const std::vector<ShardRegion>& regions, int threads,
                     uint32_t shardSize) {
    const std::vector<ShardRegion> whole = wholeGenome(algo.fixture);
    bool isWhole = regions.size() == whole.size();
    for (size_t i = 0; isWhole && i < regions.size(); ++i)
        isWhole = regions[i].contig == whole[i].contig && regions[i].start == 0 && regions[i].end == whole[i].end;
    IntervalMap shardRegions;
    for (const ShardRegion& r : regions) {
        // Interval text is 1-based and inclusive: [100, 200) becomes 101-200.
        std::string text = r.contig + ":" + std::to_string(r.start + 1) + "-" + std::to_string(r.end);
        ASSERT_TRUE(parseIntervalList(text.data(), shardRegions)) << text;
    }
    RunOptions options;
    options.threadCount = threads;
    options.shardSize = shardSize;
    traverseReference(fixtureReference(algo.fixture), options, runCtx, {&algo}, isWhole ? nullptr : &shardRegions);
}

inline std::string decompressed(const std::string& path) {
    if (path.size() < 3 || path.compare(path.size() - 3, 3, ".gz") != 0) return readFile(path);
    CommandResult r = run({"bgzip", "-dc", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

inline std::vector<std::string> splitTabs(const std::string& line) {
    // Empty fields are kept: two tabs in a row give an empty string between them, and an empty
    // line gives one empty field.
    std::vector<std::string> f;
    size_t at = 0;
    for (;;) {
        size_t t = line.find('\t', at);
        f.push_back(line.substr(at, t == std::string::npos ? std::string::npos : t - at));
        if (t == std::string::npos) return f;
        at = t + 1;
    }
}

}  // namespace olvex::test
