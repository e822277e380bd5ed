/*
 * Fills the likelihood tables inside a function-local static and hands out a reference to them,
 * while two plain globals hold the quality pass marks and the VCF detail flag. The globals have no
 * synchronisation, so their setters must finish before other threads read. Until setPassBaseQual
 * runs, every quality fails.
 */
#include "algo/onco/pair/SomaticTables.h"

#include <cmath>
#include <cstring>

namespace {

void fillTables(SomaticTables& t) {
    memset(t.baseIndex, 4, sizeof t.baseIndex);
    t.baseIndex[uint8_t('A')] = 0;
    t.baseIndex[uint8_t('C')] = 1;
    t.baseIndex[uint8_t('G')] = 2;
    t.baseIndex[uint8_t('T')] = 3;
    static const char kGenotypes[] = "AAACCCAGCGGGATCTGTTT";
    // The copy includes the terminating zero: 20 letters and it fill the 21 bytes.
    memcpy(t.genotypeBases, kGenotypes, sizeof kGenotypes);
    for (int q = 0; q < kQualityEntries; ++q) {
        const double e = std::pow(10.0, -q / 10.0);
        t.errorProb[q] = e;
        t.otherBaseLog[q] = std::log10(2 * e / 3);
        t.isQ20[q] = q >= 20;
        // The reference test comes first, so with r == a a match counts as reference. At q = 0,
        // log10(1 - e) is minus infinity.
        for (int r = 0; r < 4; ++r)
            for (int a = 0; a < 4; ++a)
                for (int b = 0; b < 4; ++b)
                    t.refOnlyLog[r][a][b][q] = b == r   ? std::log10(1 - e)
                                               : b == a ? std::log10(e / 3)
                                                        : t.otherBaseLog[q];
    }
}

// Filled in place: the tables are too large for a worker thread's stack.
struct BuiltTables : SomaticTables {
    BuiltTables() { fillTables(*this); }
};

bool gPassBaseQual[kQualityEntries];
bool gMoreInfoInVcf = false;

}  // namespace

const SomaticTables& somaticTables() {
    static const BuiltTables tables;
    return tables;
}

void setPassBaseQual(int minBaseQual) {
    for (int q = 0; q < kQualityEntries; ++q) gPassBaseQual[q] = q >= minBaseQual;
}

bool passBaseQual(int q) { return gPassBaseQual[q]; }

const bool* passBaseQualTable() { return gPassBaseQual; }

void setMoreInfoInVcf(bool on) { gMoreInfoInVcf = on; }

bool moreInfoInVcf() { return gMoreInfoInVcf; }
