// Driver of bench/bam_read_bench.sh: decodes a BAM file the way the reader
// does in a run and prints the number of records, so the script can time it
// against samtools on the same input.
//   bam_read_bench decode in.bam        every record, sequentially
//   bam_read_bench regions in.bam x.bed one cursor query per BED line
//   bam_read_bench inflate in.bam       every BGZF block inflated, nothing else
//   bam_read_bench inflate_crc in.bam   the same, each block's CRC-32 checked
//                                        (prints -1 on a mismatch)
#include <libdeflate.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "base/Crc32.h"
#include "readdata/bamimpl/BAMHandle.h"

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

// The blocks of the whole file (read into memory first, as the page cache
// holds it for the other modes), inflated one by one into one buffer.
long inflateBlocks(const char* path, bool crc) {
    std::ifstream in(path, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto* data = reinterpret_cast<const unsigned char*>(file.data());
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    static unsigned char out[65536];
    long blocks = 0;
    for (size_t at = 0; at + 18 <= file.size();) {
        size_t size = size_t(data[at + 16] | data[at + 17] << 8) + 1;
        if (at + size > file.size()) return -1;
        uint32_t isize = le32(data + at + size - 4);
        if (libdeflate_deflate_decompress(inflater.get(), data + at + 18, size - 26, out, isize, nullptr) !=
            LIBDEFLATE_SUCCESS)
            return -1;
        if (crc && crc32Update(0, out, isize) != le32(data + at + size - 8)) return -1;
        ++blocks;
        at += size;
    }
    return blocks;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || (std::strcmp(argv[1], "regions") == 0 && argc < 4)) {
        std::fprintf(stderr, "usage: %s decode|inflate|inflate_crc in.bam | regions in.bam regions.bed\n", argv[0]);
        return 2;
    }
    try {
        if (std::strncmp(argv[1], "inflate", 7) == 0) {
            std::printf("%ld\n", inflateBlocks(argv[2], std::strcmp(argv[1], "inflate_crc") == 0));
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
