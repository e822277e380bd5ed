#pragma once
// The structural-variant fixture kits of these tests: the planted
// breakpoints of a kit, Somrearr's evidence files of a tumor/normal pair,
// and one kit simulated afresh that every test of the binary shares.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "algo/sv/ClipPointLoad.h"
#include "algo/sv/PackedSeq.h"
#include "support/TestSupport.h"

namespace olvex::test {

// A planted breakpoint as a soft-clip scan reports it (breakpoints.tsv).
struct Breakpoint {
    std::string contig;
    long pos;
    char side;
    std::string event;
};

inline std::vector<Breakpoint> readBreakpoints(const std::string& path) {
    std::vector<Breakpoint> out;
    std::istringstream in(readFile(path));
    Breakpoint b;
    while (in >> b.contig >> b.pos >> b.side >> b.event) out.push_back(b);
    return out;
}

// One region per reference contig, whole, in reference order.
inline std::vector<LoadRegion> kitRegions(const std::string& kitDir) {
    std::vector<LoadRegion> regions;
    std::istringstream fai(readFile(kitDir + "/ref.fa.fai"));
    std::string name, rest;
    Locus length;
    while (fai >> name >> length && std::getline(fai, rest)) regions.push_back({name, 0, length});
    return regions;
}

// A clip point of `side` packed from `read`: for side 'L' its first clipLen
// bases are the clip, for side 'R' its last clipLen.
inline PointMtStruct clipPoint(SeqPool& pool, char side, uint32_t pos, const std::string& read, size_t clipLen) {
    PointMtStruct p;
    p.side = side;
    p.pos = pos;
    const size_t split = side == 'L' ? clipLen : read.size() - clipLen;
    packPointParts(p, read.substr(0, split), read.substr(split), pool);
    return p;
}

// CHROM, POS, QUAL and FILTER of each record line, one line each.
inline std::string recordQualities(const std::string& lines) {
    std::string out;
    for (const std::string& line : splitLines(lines)) {
        std::vector<std::string> f;
        for (size_t from = 0, tab; from <= line.size(); from = tab + 1) {
            tab = std::min(line.find('\t', from), line.size());
            f.push_back(line.substr(from, tab - from));
        }
        out += f.at(0) + ":" + f.at(1) + " " + f.at(5) + " " + f.at(6) + "\n";
    }
    return out;
}

// Runs Somrearr on a tumor/normal pair into dir/d.vcf.gz and dir/m.vcf.gz;
// `options` are the executable's.
inline CommandResult runSomrearr(const TempDir& dir, const std::string& ref, const std::string& tumor,
                                 const std::string& normal, const std::vector<std::string>& options = {"-t", "4"}) {
    std::vector<std::string> argv = {olvexBin()};
    argv.insert(argv.end(), options.begin(), options.end());
    for (const std::string& w : {std::string("-r"), ref, std::string("-i"), tumor, std::string("-i"), normal})
        argv.push_back(w);
    for (const char* w : {"--algo", "Somrearr", "--tumor_sample", "T", "--normal_sample", "N"}) argv.push_back(w);
    for (const std::string& w : {std::string("--data_tmp_output"), dir.file("d.vcf.gz"),
                                 std::string("--mate_tmp_output"), dir.file("m.vcf.gz"), dir.file("base")})
        argv.push_back(w);
    return run(argv);
}

// A kit simulated with another seed than the committed one, deeper and with
// a higher error rate: about ten seconds of dwgsim and bwa, so it is made
// once per test binary, on first use.
struct FreshKit {
    TempDir dir;
    CommandResult made;
    FreshKit()
        : made(run({python3(), dataPath("sv/make_kit.py"), dir.path(), "--scale", "0.25", "--tumor-cov", "60",
                    "--normal-cov", "20", "--error", "0.005", "--seed", "6"})) {}
};
inline const FreshKit& freshKit() {
    static const FreshKit kit;
    return kit;
}

// The header of the resolution pass's record lines (tumor column T, normal
// N) over the given "##contig" lines, for bcftools to read them back.
inline std::string svRecordHeader(const std::string& contigLines) {
    return "##fileformat=VCFv4.1\n"
           "##FILTER=<ID=q30,Description=\"QUAL below 30\">\n"
           "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
           "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic mutation in primary\">\n"
           "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"
           "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS\">\n"
           "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END\">\n"
           "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Difference in length\">\n"
           "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position\">\n"
           "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
           "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n" +
           contigLines + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n";
}

}  // namespace olvex::test
