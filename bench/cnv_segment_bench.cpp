// The segmentation of one sample, for bench/cnv_segment_bench.sh: reads a
// CNVkit .cnr (chromosome, start, end, gene, log2, ...; targets in order,
// one contig's targets together), segments the log2 values with the
// defaults (outlier smoothing, 10,000 permutations, alpha 0.01, hybrid test
// above 200 values) and prints one line per segment: contig, index of the
// first target, number of targets, mean log2. The time printed to standard
// error covers preparation and segmentation, not the reading.
//   cnv_segment_bench SAMPLE.cnr
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/Segments.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SAMPLE.cnr\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<Target> records;
    std::vector<double> values;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Target t;
        std::string gene;
        double log2 = 0;
        if (!(fields >> t.contig >> t.start >> t.stop >> gene >> log2)) {
            std::fprintf(stderr, "bad row: %s\n", line.c_str());
            return 1;
        }
        records.push_back(std::move(t));
        values.push_back(log2);
    }
    std::vector<const Target*> targets;
    for (const Target& t : records) targets.push_back(&t);

    const auto begin = std::chrono::steady_clock::now();
    Segments segments(targets, values.data());
    segments.prepare(true, false);
    segments.segment();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    for (const auto& s : segments.segments)
        std::printf("%s\t%d\t%d\t%.6f\n", s->contig.c_str(), s->start, s->count, std::log2(s->mean));
    std::fprintf(stderr, "segmented %zu targets into %zu segments in %.3f s\n", values.size(), segments.segments.size(),
                 seconds);
    return 0;
}
