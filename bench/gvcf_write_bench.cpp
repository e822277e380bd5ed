// Driver of bench/gvcf_write_bench.sh: writes the GVCF of synthetic
// reference-confidence positions in GQ bands the way a variant caller does,
// shard by shard: positions folded into reference blocks, block records
// written into per-shard BGZF parts through writer clones, the parts appended
// in shard order through GVCFWriter (seam blocks joined) with the .tbi built
// on the way.
//     gvcf_write_bench write OUT.g.vcf.gz POSITIONS SHARD_SIZE
// Prints the seconds of the writing (the synthetic input is made before the
// clock starts), the positions and the records written; the script compares
// it with bgzip and tabix -p vcf of the same text.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/iohandle/IOHandle.h"
#include "readdata/vcf/GQBlock.h"
#include "readdata/vcf/GVCFWriter.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

namespace gvcf_write_bench {

namespace {

// Upper bounds of the GQ bands, exclusive and ascending as upper_bound needs. Band k runs from
// kBounds[k - 1], or 0 for the first, to just below kBounds[k].
const int kBounds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 30, 40, 50, 60, 70, 80, 90, 99, 100};

// Parallel vectors indexed by contig; gq, dp and bases then hold one value per 0-based position.
struct Genome {
    std::vector<std::string> names;
    std::vector<uint32_t> lengths;
    std::vector<std::vector<uint8_t>> gq, dp;
    std::vector<std::string> bases;
};

// Runs of positions in one band (mean length about 60), GQ and depth varying
// inside the run.
Genome makeGenome(uint64_t positions) {
    // The generator has a fixed seed, so the same number of positions gives the same input on each
    // run. Two contigs share the positions three to one: 1000 become 750 and 250, which makes the
    // writer cross a contig boundary.
    Genome g;
    std::mt19937 rng(7);
    uint32_t first = (uint32_t)(positions * 3 / 4);
    for (uint32_t len : {first, (uint32_t)(positions - first)}) {
        g.names.push_back("chr" + std::to_string(g.names.size() + 1));
        g.lengths.push_back(len);
        std::vector<uint8_t> gq(len), dp(len);
        std::string b(len, 'A');
        for (uint32_t p = 0; p < len;) {
            uint32_t run = 1 + rng() % 120;
            // k picks one of the 20 bands. hi is at least lo + 1, so the modulo below never
            // divides by zero, and the largest GQ is 99. Two runs in a row may draw the same band
            // and then end up in one block.
            int k = rng() % 20;
            int lo = k ? kBounds[k - 1] : 0, hi = kBounds[k];
            for (uint32_t q = p; q < std::min(len, p + run); ++q) {
                gq[q] = (uint8_t)(lo + rng() % (hi - lo));
                dp[q] = (uint8_t)(20 + rng() % 30);
                b[q] = "ACGT"[rng() & 3];
            }
            p += run;
        }
        g.gq.push_back(std::move(gq));
        g.dp.push_back(std::move(dp));
        g.bases.push_back(std::move(b));
    }
    return g;
}

// Writes one shard at a time. The first block goes to head and the last stays in block, neither
// written here, since each may continue in the neighbouring shard; the blocks between them become
// records. One object serves the shards in turn, so records counts over the whole run.
struct ShardWriter {
    std::unique_ptr<VCFWriter> writer;
    GQBlock head, block;
    std::string line;
    long records = 0;

    // Leaves a block of zero length at the given position; start equal to end is how the code
    // below recognises an empty block.
    static void emptyAt(GQBlock& b, uint32_t at) {
        b.reset();
        b.start = b.end = at;
    }

    // Closes the current block, whose end the caller must have set. The first block closed in a
    // shard is moved to head, for which a start of UINT32_MAX means not yet filled; later ones are
    // written as records. Afterwards block is empty at the old end.
    void flush(const std::string& contig) {
        // Saved first, because the swap below replaces the contents of block.
        uint32_t oldEnd = block.end;
        if (head.start == UINT32_MAX) {
            std::swap(head, block);
        } else {
            VCFRecord rec = block.toRecord(contig, "S1");
            line.clear();
            rec.appendText(line, {"S1"});
            // Built before the write and alive until the end of this branch, so the bytes of the
            // record go out within the guard's lifetime.
            VCFWriter::IndexEntryGuard guard(writer.get(), rec.pos, rec.end);
            if (writer->out->write(line.data(), line.size()) != (ssize_t)line.size()) {
                fprintf(stderr, "failed to write to temp file\n");
                exit(1);
            }
            ++records;
        }
        emptyAt(block, oldEnd);
    }

    // Folds positions s to e (exclusive) of contig c into blocks, writes the inner ones to the
    // part file and hands the two outer ones over in r. A band change closes the current block,
    // and the position that caused it starts the next.
    void shard(const Genome& g, size_t c, uint32_t s, uint32_t e, const std::string& part, GVCFWriter::Result& r) {
        writer->open(part.c_str());
        writer->beginContig(g.names[c].c_str());
        emptyAt(head, UINT32_MAX);
        emptyAt(block, s);
        const uint8_t* gq = g.gq[c].data();
        const uint8_t* dp = g.dp[c].data();
        for (uint32_t p = s; p < e; ++p) {
            int q = gq[p];
            if (q < block.bandLow || q >= block.bandHigh) {
                block.end = p;
                // At the first position of a shard the block is still empty, with start equal to
                // p, and must not be flushed.
                if (block.start < p) flush(g.names[c]);
                // Finds the first bound above q. GQ 25 gives k = 11 and the band 20 to 30; GQ 10
                // lies on a bound and falls in the upper band, 10 to 20. GQ 99 still finds 100, so
                // k stays inside the array.
                int k = (int)(std::upper_bound(std::begin(kBounds), std::end(kBounds), q) - std::begin(kBounds));
                block.bandHigh = kBounds[k];
                block.bandLow = k ? kBounds[k - 1] : 0;
                block.start = p;
            }
            block.GQs.push_back(q);
            block.DPs.push_back(dp[p]);
            // Starting from INT_MAX lets the first position set the minima. A block with GQ 23 and
            // 27 ends with the values 0, 23 and 63.
            if (block.minPL.empty()) block.minPL.assign(3, INT_MAX);
            block.minPL[1] = std::min(block.minPL[1], q);
            block.minPL[0] = 0;
            block.minPL[2] = std::min(block.minPL[2], q + 40);
            block.bases.push_back(g.bases[c][p]);
        }
        // The loop sets an end only when the band changes, so the last block gets its end here.
        block.end = e;
        // At the end of the contig no later shard can extend the last block, so it is closed now.
        // If it is also the first block of the shard, flush moves it to head instead of writing
        // it.
        if (block.start < block.end && e == g.lengths[c]) flush(g.names[c]);
        // Nothing was closed, so one band covers the whole shard. Its block is passed on as the
        // tail, with an empty head at the same start; a shard without positions gets two empty
        // blocks at e.
        if (head.start == UINT32_MAX) {
            if (block.start < block.end) {
                emptyAt(head, block.start);
            } else {
                emptyAt(head, e);
                emptyAt(block, e);
            }
        }
        // Both blocks must be in r before endContig receives it. What the swaps leave behind here
        // is cleared by emptyAt at the next shard.
        std::swap(r.headBlock, head);
        std::swap(r.tailBlock, block);
        writer->endContig(&r);
        writer->close();
    }
};

int writeGvcf(const char* out, uint64_t positions, uint32_t shardSize) {
    Genome g = makeGenome(positions);
    std::string dir = std::string(out) + ".parts.XXXXXX";
    // mkdtemp replaces the X characters in place, so dir holds the real name afterwards.
    if (!mkdtemp(dir.data())) {
        perror(dir.c_str());
        return 1;
    }
    std::string header =
        "##fileformat=VCFv4.2\n"
        "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele\">\n"
        "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
        "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Minimum depth\">\n"
        "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Likelihoods\">\n"
        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n";
    for (size_t c = 0; c < g.names.size(); ++c)
        header += "##contig=<ID=" + g.names[c] + ",length=" + std::to_string(g.lengths[c]) + ">\n";
    header += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";

    GenomeIndex::Param param;
    param.kind = "vcf";
    param.wideBins = true;
    GVCFWriter main("Bench", param);
    long records = 0;
    auto t0 = std::chrono::steady_clock::now();
    try {
        main.open(out);
        VCFHeader h;
        h.readText(header);
        main.writeHeader(h);
        ShardWriter sw;
        sw.writer.reset(main.clone());
        int seq = 0;
        for (size_t c = 0; c < g.names.size(); ++c)
            for (uint32_t s = 0; s < g.lengths[c]; s += shardSize) {
                // The last shard is cut to the contig's length, and that equality tells shard()
                // that the contig ends.
                uint32_t e = std::min(g.lengths[c], s + shardSize);
                std::string part = dir + "/part_" + std::to_string(seq++) + ".vcf.gz";
                GVCFWriter::Result r;
                sw.shard(g, c, s, e, part, r);
                // Parts are merged in the order of their positions, and each is deleted only after
                // the merge, which gets it by path.
                main.mergeTempFile(&r, part.c_str());
                unlink(part.c_str());
            }
        main.close();
        records = sw.records;
    } catch (const std::exception& e) {
        fprintf(stderr, "%s", e.what());
        rmdir(dir.c_str());
        return 1;
    }
    // Works because each part was unlinked after its merge; rmdir removes only an empty directory.
    rmdir(dir.c_str());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%.4f s writing %llu positions, %ld block records written in shards (joined seams add more)\n", seconds,
           (unsigned long long)positions, records);
    return 0;
}

}  // namespace

}  // namespace gvcf_write_bench

int main(int argc, char** argv) {
    using namespace gvcf_write_bench;
    if (argc == 5 && strcmp(argv[1], "write") == 0)
        return writeGvcf(argv[2], strtoull(argv[3], nullptr, 10), (uint32_t)strtoul(argv[4], nullptr, 10));
    fprintf(stderr, "usage: %s write OUT.g.vcf.gz POSITIONS SHARD_SIZE\n", argv[0]);
    return 2;
}
