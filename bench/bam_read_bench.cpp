// Driver of bench/bam_read_bench.sh: decodes a BAM file the way the reader
// does in a run and prints the number of records, so the script can time it
// against samtools on the same input.
//   bam_read_bench decode in.bam        every record, sequentially
//   bam_read_bench regions in.bam x.bed one cursor query per BED line
//   bam_read_bench crc_cost in.bam      the CPU time of inflating every block
//                                        and of its CRC-32 check, apart
#include <libdeflate.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/Crc32.h"
#include "readdata/bamimpl/BAMHandle.h"

namespace bam_read_bench {

namespace {

long decodeAll(BAMHandle* h) {
    BamRecordPtr owned = makeBamRecord();
    bam1_t* rec = owned.get();
    long n = 0;
    // Like samtools view -c: every record read and checked, plus its end
    // (which every window test computes).
    long sink = 0;
    while (h->readRecord(rec) > 0) {
        ++n;
        if (rec->core.n_cigar) sink += bam_alignment_end(&rec->core, bam_cigar(rec));
    }
    return sink == -1 ? 0 : n;
}

long queryRegions(BAMHandle* h, const char* bed) {
    std::map<std::string, int> tids;
    for (int i = 0; i < h->header->n_targets; ++i) tids[h->header->target_name[i]] = i;
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    std::ifstream in(bed);
    std::string line;
    long n = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string chr;
        int beg, end;
        if (!(fields >> chr >> beg >> end)) continue;
        auto it = tids.find(chr);
        if (it == tids.end()) continue;
        for (fs->seek(it->second, beg, end, 0); fs->record; fs->advance()) ++n;
    }
    return n;
}

uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

double threadSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Inflating every BGZF block of the file, and computing the CRC-32 of every
// block's data, each timed apart (thread CPU time, the best of five passes
// over the file held in memory). Prints "blocks inflate_seconds
// crc_seconds"; blocks is -1 when a block fails to inflate or its CRC-32
// differs from the stored one.
void crcCost(const char* path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string file(size_t(in.tellg()), '\0');
    in.seekg(0);
    in.read(file.data(), std::streamsize(file.size()));
    const auto* data = reinterpret_cast<const unsigned char*>(file.data());
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    struct Block {
        size_t at, size;
        uint32_t isize;
    };
    std::vector<Block> blocks;
    for (size_t at = 0; at + 18 <= file.size();) {
        size_t size = size_t(data[at + 16] | data[at + 17] << 8) + 1;
        if (at + size > file.size()) break;
        blocks.push_back({at, size, le32(data + at + size - 4)});
        at += size;
    }
    std::vector<unsigned char> out(65536 * blocks.size());
    double bestInflate = 1e9, bestCrc = 1e9;
    long checked = long(blocks.size());
    for (int pass = 0; pass < 5; ++pass) {
        double t0 = threadSeconds();
        for (size_t k = 0; k < blocks.size(); ++k) {
            const Block& b = blocks[k];
            if (libdeflate_deflate_decompress(inflater.get(), data + b.at + 18, b.size - 26, &out[65536 * k], b.isize,
                                              nullptr) != LIBDEFLATE_SUCCESS)
                checked = -1;
        }
        double t1 = threadSeconds();
        for (size_t k = 0; k < blocks.size(); ++k) {
            const Block& b = blocks[k];
            if (crc32Update(0, &out[65536 * k], b.isize) != le32(data + b.at + b.size - 8)) checked = -1;
        }
        double t2 = threadSeconds();
        bestInflate = std::min(bestInflate, t1 - t0);
        bestCrc = std::min(bestCrc, t2 - t1);
    }
    std::printf("%ld %.4f %.4f\n", checked, bestInflate, bestCrc);
}

}  // namespace

}  // namespace bam_read_bench

int main(int argc, char** argv) {
    using namespace bam_read_bench;
    if (argc < 3 || (std::strcmp(argv[1], "regions") == 0 && argc < 4)) {
        std::fprintf(stderr, "usage: %s decode|crc_cost in.bam | regions in.bam regions.bed\n", argv[0]);
        return 2;
    }
    try {
        if (std::strcmp(argv[1], "crc_cost") == 0) {
            crcCost(argv[2]);
            return 0;
        }
        bool regions = std::strcmp(argv[1], "regions") == 0;
        std::unique_ptr<BAMHandle> h(BAMHandle::open(argv[2], nullptr, regions));
        h->readHeader();
        std::printf("%ld\n", regions ? queryRegions(h.get(), argv[3]) : decodeAll(h.get()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s", e.what());
        return 1;
    }
    return 0;
}
