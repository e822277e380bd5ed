#pragma once
// The per-base constant tables of the tumor/normal pileup callers: base
// letters to indexes, the ten diploid genotypes, and per base quality the
// error probability and the log10 likelihoods of one observed base when no
// read carries the alternate allele. Built once, on first use, and never
// rewritten, so every engine on every thread reads them without locks.
//
// Two process-wide settings ride beside them: the pass mark of base
// qualities (the min_base_qual of the last pileup caller constructed) and
// the flag that asks for the detailed VCF header lines and record fields.
// Both are written by an algo's constructor on the main thread, before any
// engine exists.
#include <cstdint>

// Base qualities 0..256 have entries: a quality byte and one past it.
inline constexpr int kQualityEntries = 257;

struct SomaticTables {
    // 'A' 0, 'C' 1, 'G' 2, 'T' 3, every other byte 4.
    uint8_t baseIndex[256];
    // The genotypes AA, AC, CC, AG, CG, GG, AT, CT, GT, TT (VCF genotype
    // order over A, C, G, T): genotype g is the pair at 2g and 2g + 1.
    char genotypeBases[21];
    // 10^(-q/10).
    double errorProb[kQualityEntries];
    // log10(2 e(q) / 3): an observed base that is neither allele of a test.
    double otherBaseLog[kQualityEntries];
    bool isQ20[kQualityEntries];  // q >= 20
    // [ref][alt][observed][q], bases as baseIndex 0..3: log10 of observing
    // the base when the alternate allele fraction is 0: log10(1 - e) for the
    // reference base, log10(e/3) for the alternate base, otherBaseLog else.
    double refOnlyLog[4][4][4][kQualityEntries];
};

// The tables, built by the first call (thread-safe).
const SomaticTables& somaticTables();

// Sets the pass mark of base qualities: passBaseQual(q) is q >= minBaseQual.
void setPassBaseQual(int minBaseQual);
// q in 0..256.
bool passBaseQual(int q);
// The pass marks of qualities 0..256, for per-base loops.
const bool* passBaseQualTable();

// The detailed VCF header lines and record fields of the pileup caller.
void setMoreInfoInVcf(bool on);
bool moreInfoInVcf();
