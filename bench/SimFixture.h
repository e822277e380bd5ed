#pragma once
// The path of a file of the simulated test fixture (tests/data/sim), or of
// the folder OLVEX_BENCH_SIM names instead.
#include <cstdlib>
#include <string>

inline std::string simFixture(const char* name) {
    const char* dir = std::getenv("OLVEX_BENCH_SIM");
    const std::string here(__FILE__);
    std::string base = dir ? dir : here.substr(0, here.rfind('/')) + "/../tests/data/sim";
    return base + "/" + name;
}
