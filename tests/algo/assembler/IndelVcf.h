#pragma once
// Single-indel records of one test contig "chrT" written as VCF text for
// bcftools norm, and the data lines of what it gives back.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace olvex::test {

struct VcfRecord {
    long pos;  // 1-based
    std::string ref, alt;

    std::string line() const { return "chrT\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t.\t.\t."; }
};

// A VCF of the records, ordered by position, under a header with the contig.
inline std::string vcfText(std::vector<VcfRecord> records, size_t contigLength) {
    std::stable_sort(records.begin(), records.end(),
                     [](const VcfRecord& a, const VcfRecord& b) { return a.pos < b.pos; });
    std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chrT,length=" + std::to_string(contigLength) +
                       ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (const VcfRecord& r : records) text += r.line() + "\n";
    return text;
}

// The data lines of a VCF text, sorted (bcftools re-sorts what it moved).
inline std::vector<std::string> sortedBody(const std::string& vcf) {
    std::vector<std::string> lines;
    std::istringstream in(vcf);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace olvex::test
