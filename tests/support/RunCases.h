#pragma once
// A table of whole runs of the shipped executable, each in a folder of its
// own over inputs made for it: the exit status, a piece of standard error,
// and, for a run that fails, nothing left in the folder beyond what the case
// put there (no output that could pass for finished).
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "main/RunSupport.h"

namespace olvex::test {

struct RunCase {
    const char* what;
    // Makes the case's inputs in the folder; the run's arguments.
    std::function<std::vector<std::string>(const TempDir& dir)> setup;
    int status;           // 0: the run goes on
    std::string message;  // expected in standard error; "{dir}" stands for the folder
};

// A sites-only VCF: `header` lines (such as "##contig=<ID=chr1,length=9>"),
// the #CHROM line, then `records`, each a line of eight tab-separated
// columns without its line break.
inline std::string sitesVcf(const std::string& header, const std::vector<std::string>& records) {
    std::string text = "##fileformat=VCFv4.2\n" + header + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (const std::string& r : records) text += r + "\n";
    return text;
}

// A run of `algo` over the tumor/normal pair of tests/data/somatic (tumor
// T, normal N) on `interval`: `words` after the algo's name, then the output
// calls.vcf.gz in `dir`. A non-empty `tumorBam` replaces the tumor's reads.
inline std::vector<std::string> somaticPairRun(const TempDir& dir, const std::string& algo,
                                               const std::vector<std::string>& words, const std::string& tumorBam = "",
                                               const std::string& interval = "chr1:1-400") {
    std::vector<std::string> args = {"-r",         dataPath("sim/ref.fa"),
                                     "-i",         tumorBam.empty() ? dataPath("somatic/tumor.bam") : tumorBam,
                                     "-i",         dataPath("somatic/normal.bam"),
                                     "--interval", interval,
                                     "--algo",     algo};
    args.insert(args.end(), words.begin(), words.end());
    args.push_back(dir.file("calls.vcf.gz"));
    return args;
}

// The setup of a case: somaticPairRun with the pair named and `text` as the
// indexed VCF {dir}/known.vcf.gz that `option` names.
inline std::function<std::vector<std::string>(const TempDir&)> somaticPairWithVcf(const std::string& algo,
                                                                                  const std::string& option,
                                                                                  const std::string& text) {
    return [=](const TempDir& dir) {
        return somaticPairRun(
            dir, algo, {"--tumor_sample", "T", "--normal_sample", "N", option, writeIndexedVcf(dir, "known", text)});
    };
}

inline void expectRunCases(const std::vector<RunCase>& cases, const std::vector<std::string>& env = {}) {
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::vector<std::string> args = c.setup(dir);
        const std::set<std::string> before = entries(dir.path());
        const CommandResult r = runOlvex(args, env, olvexBin());
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string message = c.message;
        for (size_t at; (at = message.find("{dir}")) != std::string::npos;) message.replace(at, 5, dir.path());
        EXPECT_NE(r.err.find(message), std::string::npos) << "expected: " << message << "\n" << r.err;
        if (c.status != 0) {
            EXPECT_EQ(entries(dir.path()), before);
        }
    }
}

}  // namespace olvex::test
