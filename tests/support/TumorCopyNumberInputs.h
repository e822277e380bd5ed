#pragma once
// The two copy-number inputs of a tumor that Somdosage reads, made from a
// BED of targets (contig, 0-based start, end, name; contigs in runs): a
// tangent-normal table with one row per target and the value 0.1 for the
// sample, and a segment file with one neutral segment per run of a contig.
#include <sstream>
#include <string>
#include <vector>

namespace olvex::test {

struct TumorCopyNumberInputs {
    std::string table;     // the tan_normal file
    std::string segments;  // the cnv file
};

inline TumorCopyNumberInputs tumorCopyNumberInputs(const std::string& bed, const std::string& sample) {
    TumorCopyNumberInputs out;
    out.table = "contig\tstart\tstop\tname\t" + sample + "\n";
    out.segments = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n";
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(bed);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::vector<std::string> fields(4);
        if (!(in >> fields[0] >> fields[1] >> fields[2] >> fields[3])) continue;
        out.table += fields[0] + "\t" + std::to_string(std::stoul(fields[1]) + 1) + "\t" + fields[2] + "\t" +
                     fields[3] + "\t0.1\n";
        rows.push_back(std::move(fields));
    }
    for (size_t i = 0; i < rows.size();) {
        size_t j = i;
        while (j < rows.size() && rows[j][0] == rows[i][0]) ++j;
        out.segments += sample + "\t" + rows[i][0] + "\t" + std::to_string(std::stoul(rows[i][1]) + 1) + "\t" +
                        rows[j - 1][2] + "\t" + std::to_string(j - i) + "\t0.1\t0\n";
        i = j;
    }
    return out;
}

}  // namespace olvex::test
