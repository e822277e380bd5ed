// Driver of bench/vcf_cache_bench.sh:
//     vcf_cache_bench walk FILE REGIONS   walks the cache window by window
//         over the regions (a BED-like file: contig, 0-based begin, end, in
//         genome order) and prints every record that overlaps a window once,
//         as bcftools view -H -R does;
//     vcf_cache_bench join OUT PART...    joins indexed partial VCF files into
//         OUT with its index, as the VCF sorter and merge mode do;
//     vcf_cache_bench index IN OUT        copies the VCF text IN to OUT and
//         indexes it (indexVCFFile), as olvex's partial outputs are indexed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFWriter.h"

namespace vcf_cache_bench {

namespace {

int walk(const char* path, const char* regionsPath) {
    FILE* regions = fopen(regionsPath, "r");
    if (!regions) {
        perror(regionsPath);
        return 1;
    }
    VCFCache cache(path);
    std::vector<const VCFCache::Event*> found;
    std::string contig, line;
    char name[256];
    unsigned long beg, end;
    // A record overlapping this window that starts before the previous
    // window's end overlapped that window too and was printed then.
    long previousEnd = -1;
    static char out[1 << 16];
    setvbuf(stdout, out, _IOFBF, sizeof(out));
    unsigned long records = 0;
    while (fscanf(regions, "%255s %lu %lu", name, &beg, &end) == 3) {
        if (contig != name) {
            contig = name;
            cache.setContig(name);
            previousEnd = -1;
        }
        cache.advance(beg, end);
        found.clear();
        cache.query(beg, end, found);
        for (const VCFCache::Event* ev : found) {
            if (ev->start < previousEnd) continue;
            // The line with its tabs back.
            const char* stop = ev->line + ev->offset[VCFCache::Event::SAMPLES];
            stop += strlen(stop);
            line.assign(ev->line, stop - ev->line);
            for (char& c : line)
                if (c == '\0') c = '\t';
            if (!line.empty() && line.back() == '\t') line.pop_back();
            line += '\n';
            fwrite(line.data(), 1, line.size(), stdout);
            ++records;
        }
        previousEnd = end;
    }
    fclose(regions);
    fflush(stdout);
    fprintf(stderr, "%lu records\n", records);
    return 0;
}

int join(const char* outPath, int n, char** parts) {
    GenomeIndex::Param param;
    param.kind = "vcf";
    VCFWriter w("vcf_cache_bench", param);
    w.open(outPath);
    for (int i = 0; i < n; ++i) w.merge(parts[i]);
    w.close();
    return 0;
}

}  // namespace

}  // namespace vcf_cache_bench

int main(int argc, char** argv) {
    using namespace vcf_cache_bench;
    try {
        if (argc == 4 && strcmp(argv[1], "walk") == 0) return walk(argv[2], argv[3]);
        if (argc == 4 && strcmp(argv[1], "index") == 0) {
            indexVCFFile(argv[2], argv[3], nullptr);
            return 0;
        }
        if (argc >= 4 && strcmp(argv[1], "join") == 0) return join(argv[2], argc - 3, argv + 3);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s", e.what());
        return 1;
    }
    fprintf(stderr, "usage: vcf_cache_bench walk FILE REGIONS | join OUT PART... | index IN OUT\n");
    return 2;
}
