#pragma once
// Small fixtures and table readers shared by the metrics tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace olvex::test {

inline std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t tab = line.find('\t', at);
        out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) return out;
        at = tab + 1;
    }
}

// 400 bases of chr1 that the small fixtures align to.
inline std::string smallContig() { return olvex::test::randomBases(400, 12345); }

// ref.fa (chr1, `contig`) and in.bam from SAM records (their read group tag
// is added), sorted and indexed by samtools.
inline void writeSmallFixture(const TempDir& dir, const std::vector<std::string>& records,
                              const std::string& contig = smallContig()) {
    writeFile(dir.file("ref.fa"), ">chr1\n" + contig + "\n");
    runOk({"samtools", "faidx", dir.file("ref.fa")});
    std::string sam =
        "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:" + std::to_string(contig.size()) + "\n@RG\tID:r\tSM:s\tLB:l\n";
    for (const std::string& r : records) sam += r + "\tRG:Z:r\n";
    writeFile(dir.file("in.sam"), sam);
    runOk({"samtools", "sort", "-o", dir.file("in.bam"), dir.file("in.sam")});
    runOk({"samtools", "index", dir.file("in.bam")});
}

// The text of a metrics file after its command-line line.
inline std::string tablesOf(const std::string& path) {
    std::string text = readFile(path);
    size_t nl = text.find('\n');
    EXPECT_EQ(text.rfind("#ZelkorinCommandLine: ", 0), 0u) << text;
    return nl == std::string::npos ? "" : text.substr(nl + 1);
}

// The rows of the table under `header` in a metrics file (ours or
// picard's), each a map from column name to value; a trailing tab adds no
// column.
inline std::vector<std::map<std::string, std::string>> tableRows(const std::string& path,
                                                                 const std::string& firstColumn) {
    std::vector<std::map<std::string, std::string>> rows;
    std::vector<std::string> names;
    for (const std::string& line : splitLines(readFile(path))) {
        if (names.empty()) {
            if (line.rfind(firstColumn + "\t", 0) == 0) {
                names = splitTabs(line);
                if (names.back().empty()) names.pop_back();
            }
            continue;
        }
        if (line.empty()) break;
        std::vector<std::string> f = splitTabs(line);
        std::map<std::string, std::string> row;
        for (size_t i = 0; i < names.size() && i < f.size(); ++i) row[names[i]] = f[i];
        rows.push_back(row);
    }
    return rows;
}

// The contigs of a FASTA file as samtools faidx prints them.
inline std::map<std::string, std::string> faidxContigs(const std::string& fasta,
                                                       const std::vector<std::string>& names) {
    std::vector<std::string> argv = {"samtools", "faidx", fasta};
    argv.insert(argv.end(), names.begin(), names.end());
    std::map<std::string, std::string> out;
    std::string current;
    for (const std::string& line : splitLines(runOk(argv))) {
        if (!line.empty() && line[0] == '>')
            current = line.substr(1);
        else
            out[current] += line;
    }
    return out;
}

}  // namespace olvex::test
