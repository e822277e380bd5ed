// Driver of bench/genome_index_bench.sh: indexes a sorted VCF (plain or
// BGZF) the way a writer does, record by record, and saves the index:
//     genome_index_bench index FILE      (.tbi for FILE.gz, else .idx)
// The script times it against `tabix -p vcf` on the same file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/index/GenomeIndex.h"
#include "readdata/iohandle/IOHandle.h"

namespace genome_index_bench {

namespace {

// Returns 0 once the index is saved and 1 on failure. One pass reads each line with its start and
// end offsets, and a single open contig index collects the records.
int indexFile(const char* path) {
    std::unique_ptr<IOHandle> in(openIOHandle(path, "r"));
    if (!in) {
        perror(path);
        return 1;
    }
    GenomeIndex::Param param;
    param.kind = "vcf";
    std::unique_ptr<GenomeIndex> idx(openGenomeIndex(path, param));
    GenomeIndex::ContigIndex* ci = nullptr;
    std::vector<char> buf(1 << 20);
    std::string line;
    long records = 0;
    for (;;) {
        // Taken before the line is read, because a new contig is initialised with the offset where
        // its first record starts.
        long start = in->seek(0, SEEK_CUR);
        line.clear();
        ssize_t got;
        // A line longer than the 1 MiB buffer arrives in pieces, which are joined until one ends
        // in a newline. A last line without a newline ends when the next read gives 0.
        while ((got = in->read_until(buf.data(), buf.size(), '\n')) > 0) {
            line.append(buf.data(), got);
            if (buf[got - 1] == '\n') break;
        }
        if (got < 0) {
            fprintf(stderr, "%s: %s\n", path, in->strerror());
            return 1;
        }
        // A blank line would still hold its newline, so an empty string means end of input.
        if (line.empty()) break;
        if (line[0] == '#') continue;
        const char* p = line.c_str();
        const char* t1 = strchr(p, '\t');
        const char* t2 = t1 ? strchr(t1 + 1, '\t') : nullptr;
        const char* t3 = t2 ? strchr(t2 + 1, '\t') : nullptr;
        const char* t4 = t3 ? strchr(t3 + 1, '\t') : nullptr;
        if (!t4) {
            fprintf(stderr, "%s: malformed line\n", path);
            return 1;
        }
        std::string contig(p, t1);
        // POS is 1-based and the index range 0-based and half-open, with the length of REF between
        // t3 and t4: POS 100 with REF ACG gives 99 to 102.
        uint32_t beg = (uint32_t)strtoul(t1 + 1, nullptr, 10) - 1;
        uint32_t end = beg + (uint32_t)(t4 - t3 - 1);
        // A new name closes the previous contig, so the records of one contig must stand together.
        if (!ci || ci->name != contig) {
            if (ci) {
                ci->finish();
                idx->addContigIndex(ci);
            }
            ci = idx->newContigIndex(contig.c_str());
            ci->init(start);
        }
        ci->add(beg, end, in->seek(0, SEEK_CUR));
        ++records;
    }
    // No name change follows the last contig, so it is closed here; ci is still null when the file
    // held only header lines.
    if (ci) {
        ci->finish();
        idx->addContigIndex(ci);
    }
    if (!idx->save(path)) return 1;
    fprintf(stderr, "%ld records indexed\n", records);
    return 0;
}

}  // namespace

}  // namespace genome_index_bench

int main(int argc, char** argv) {
    using namespace genome_index_bench;
    if (argc == 3 && strcmp(argv[1], "index") == 0) return indexFile(argv[2]);
    fprintf(stderr, "usage: %s index FILE\n", argv[0]);
    return 2;
}
