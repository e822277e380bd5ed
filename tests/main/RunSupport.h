#pragma once
// Running the executable as pipelines do, with a controlled environment.
#include <dirent.h>

#include <set>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace olvex::test {

// These tests drive runs with the test algo FrameProbe, so the executable is
// olvex_testbin unless a caller names the shipped one (olvexBin()).

// The small simulated sample every run test reads, and its reference.
inline std::string simBam() { return dataPath("sim/sim.bam"); }
inline std::string simRef() { return dataPath("sim/ref.fa"); }

// Runs the executable with `args` through /usr/bin/env: the product's
// variables of the calling environment are removed, then `env` ("NAME=VALUE")
// is set; `input` is its standard input.
inline CommandResult runOlvex(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                              const std::string& bin = olvexTestBin(), const std::string& input = "") {
    std::vector<std::string> argv = {"/usr/bin/env",     "-u", "ZELKORIN_TMPDIR",           "-u",
                                     "ZELKORIN_JOB_TAG", "-u", "ZELKORIN_FRAMEPROBE_FAULT", "-u",
                                     "ZELKORIN_HOLD_AT", "-u", "ZELKORIN_CREATED_LIST"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(bin);
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input);
}

// The "cmdline:" line of a run with `args`.
inline std::string cmdlineLine(const std::vector<std::string>& args, const std::string& bin = olvexTestBin()) {
    std::string line = "cmdline: " + bin;
    for (const auto& a : args) line += " " + a;
    return line + "\n";
}

// The names in `dir`, those beginning with '.' left out.
inline std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

inline bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace olvex::test
