// Driver of bench/bam_read_bench.sh: decodes a BAM file the way the reader
// does in a run and prints the number of records, so the script can time it
// against samtools on the same input.
//   bam_read_bench decode in.bam        every record, sequentially
//   bam_read_bench regions in.bam x.bed one cursor query per BED line
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || (std::strcmp(argv[1], "regions") == 0 && argc < 4)) {
        std::fprintf(stderr, "usage: %s decode in.bam | regions in.bam regions.bed\n", argv[0]);
        return 2;
    }
    try {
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
