#pragma once
// The algos the shipped olvex registers, in registry (byte-wise) order. A
// new algo is added here when it lands: the registry test then expects it in
// the executable and the shard-invariance harness expects a case for it.
#include <string>
#include <vector>

namespace olvex::test {

inline const std::vector<std::string>& productAlgos() {
    // One name a line, so that additions merge line by line.
    // clang-format off
    static const std::vector<std::string> names = {
        "Assemcall",
        "Baitgauge",
        "Bamsink",
        "Bndweave",
        "CNV",
        "Callgauge",
        "Concordex",
        "Damagegauge",
        "Depthgauge",
        "Genomegauge",
        "Germboost",
        "Germscan",
        "Indelshift",
        "Jointcall",
        "Mapsummary",
        "Mixfilter",
        "Mixscore",
        "Pairtally",
        "Phredcount",
        "Phredhist",
        "Phredmend",
        "Pileupcall",
        "Python",
        "Skewgauge",
        "Somapile",
        "Somassem",
        "Somassem2",
        "Somdosage",
        "Somforest",
        "Somforestfit",
        "Somrearr",
        "Somscan",
        "Spanhist",
        "Spliceclip",
        "Stepnucs",
        "Stepphred",
        "Taintrate",
        "Twinflag",
    };
    // clang-format on
    return names;
}

}  // namespace olvex::test
