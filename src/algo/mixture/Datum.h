#pragma once
// The records of variant calibration: `Datum`, the part of a variant that
// the Gaussian mixture reads and writes, and `VariantDatum`, the variant
// with its resource flags and position. The trainer keeps its variants as
// a vector of `VariantDatum` values and hands lists of pointers into it to
// the mixtures and the tranche computation, so that vector must not grow
// while such lists are in use. Copying a record copies both vectors.
#include <cstddef>
#include <cstdint>
#include <vector>

// A component of the mixture, defined with the mixture.
class MultivariateGaussian;

class Datum {
public:
    virtual ~Datum() = default;

    // Resizes `annotations` (new values 0.0) and `isNull` (new flags true).
    virtual void resize(size_t n) {
        annotations.resize(n, 0.0);
        isNull.resize(n, true);
    }

    // Prior of the site: 2.0 (Phred) when made, raised by the resources,
    // then turned into log10 odds when the shard ends.
    double prior = 2.0;
    // The score (VQSLOD) the mixtures give.
    double lod = 0;
    // The component the last k-means assignment chose; not owned.
    MultivariateGaussian* assignedGaussian = nullptr;
    // Index of the culprit annotation, -1 for none.
    int culprit = -1;
    // One value per annotation name, in the algo's order; NaN when missing.
    std::vector<double> annotations;
    // One flag per annotation, true where the value is missing.
    std::vector<bool> isNull;
};

class VariantDatum : public Datum {
public:
    bool known = false;
    bool truth = false;
    bool training = false;
    bool bad = false;
    // A biallelic SNP whose REF and ALT letters differ by 6 or 17 in their
    // character codes (A/G, C/T).
    bool transition = false;
    // A biallelic SNP: the alleles classify as SNP only and there is one ALT.
    bool snp = false;
    bool outlier = false;
    // The record comes from an aggregate data file.
    bool aggregate = false;
    int consensusCount = 0;
    // Classification bits or-ed over the ALT entries: 1 SNP, 2 INDEL, 4 MNP.
    uint16_t variantType = 0;
    // Number of ALT entries.
    uint16_t alleleCount = 1;
    double qual = 0;
    // 0-based start and length of REF.
    uint32_t pos = 0;
    uint32_t length = 0;
    // Index of the contig in the reference contig list, -1 when absent.
    int contig = -1;
    // The first annotation whose text reads as NaN ("nan"): it counts as
    // missing, and the trainer names it. -1 for none.
    int nanAnnotation = -1;
};
