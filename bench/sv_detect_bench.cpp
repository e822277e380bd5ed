// The symbolic detectors of the structural-variant resolution as the pass
// runs them in syn mode (DEL, INV and DUP selected): Somrearr's data file is
// loaded, duplicate points are grouped, and the inversion, deletion and
// duplication detectors write their records after a minimal VCF header.
//   sv_detect_bench DATA.vcf.gz REF.fa OUT.vcf
// Prints the seconds of loading, grouping and detecting on standard error.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "algo/sv/ClipPointLoad.h"
#include "algo/sv/Somrearr.h"
#include "algo/sv/SvDetectors.h"
#include "readdata/vcf/VCFCache.h"

// Data flows one way. The .fai rows become the regions to load, loadClipPoints fills the point
// table and the sequence pool, groupDuplicatePoints turns the points into groups, and both
// detectors read the same points and groups. The detectors also share one record writer and one
// JoinedSeqs, so inversion records are requested before deletions and duplications. Exit status is
// 2 for a wrong argument count and 1 when the output can't be opened or closed.
int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s DATA.vcf.gz REF.fa OUT.vcf\n", argv[0]);
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    // Taken before the index is read and the cache opened, so the load figure includes both.
    const auto start = Clock::now();
    std::vector<LoadRegion> regions;
    std::ifstream fai(std::string(argv[2]) + ".fai");
    std::string name, rest;
    // The first two columns of a .fai row are name and length; getline drops the rest so that the
    // next read starts on a new row. A row starting "chr1 1000" becomes the region 0 to 1000.
    Locus length;
    while (fai >> name >> length && std::getline(fai, rest)) regions.push_back({name, 0, length});

    const Somrearr::OncoSVAlgoParam param;
    VCFCache cache(argv[1]);
    SeqPool pool;
    PointTable points;
    loadClipPoints(cache, regions, 6.0f, true, points, pool);
    const auto loaded = Clock::now();
    std::vector<PMUGroup> groups;
    groupDuplicatePoints(points, groups, pool, false);
    const auto grouped = Clock::now();

    FILE* out = fopen(argv[3], "w");
    if (!out) {
        perror(argv[3]);
        return 1;
    }
    fputs(
        "##fileformat=VCFv4.1\n"
        "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
        "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic mutation in primary\">\n"
        "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"
        "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS\">\n"
        "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END\">\n"
        "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Difference in length\">\n"
        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n",
        out);
    // Regions begin at 0, so a region's end is also its contig length. The cast makes the argument
    // match %lld whatever integer type Locus is.
    for (const LoadRegion& r : regions)
        fprintf(out, "##contig=<ID=%s,length=%lld>\n", r.contig.c_str(), static_cast<long long>(r.end));
    fputs("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n", out);
    {
        // The inner block destroys the writer before fclose, so it never holds a closed stream.
        SvRecordWriter writer(out);
        ResolveCandidateLists lists;
        JoinedSeqs joined;
        std::vector<CoverageReader> readers;
        // Each detector gets its own pair of candidate lists. The reader list is passed empty.
        const InversionTargets inv{&writer, &joined, &readers, &lists.inversionSingle, &lists.inversionPair};
        detectInversions(points, groups, inv, uint32_t(param.gaptolinit), param.MinSVSize, 1000000);
        const JunctionTargets delDup{&writer, &joined, &lists.delDupSingle, &lists.delDupPair};
        detectDeletionsAndDuplications(points, groups, delDup, param.MinSVSize, 1000000);
    }
    // Buffered text may reach the disk only here, so a write error such as a full disk can first
    // show up in this result.
    if (fclose(out) != 0) {
        perror(argv[3]);
        return 1;
    }
    // Taken after fclose, so the detect figure also covers opening the output, writing the header
    // and the final flush.
    const auto done = Clock::now();
    auto s = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
    fprintf(stderr, "points %zu load %.3f s group %.3f s detect %.3f s\n", countPoints(points), s(start, loaded),
            s(loaded, grouped), s(grouped, done));
    return 0;
}
