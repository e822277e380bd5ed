#pragma once
// VCF records read by field name from lines that a VCFCache has already
// split in place, for the model algos that score variants of an input VCF.
#include <string>
#include <vector>

#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFRecord.h"

class VCFHeader;

// Appends the alleles of an ALT column, cut at ','; "." gives none. A known
// symbolic allele becomes its one-byte code; the others are views of `alt`.
void appendAltAlleles(const char* alt, std::vector<Allele>& alts);

// Clears `record` and fills it from the event's line: CHROM, the event's
// start and end, ID (empty for "."), REF and ALT ("." gives none; a known
// symbolic allele becomes its one-byte code, any other text stays as it
// is), QUAL (NaN for "."; a QUAL that is no finite decimal number throws
// DataValueError, algo/DataReader.h), FILTER ("." gives an empty set), INFO (values
// split at ','; a key without a value is a flag; the key "." is skipped) and
// FORMAT for each sample of the header in column order (values split at
// ','; a "." value is not stored; a key the sample's column lacks holds one
// empty text). REF and ALT point into the event's text, so the record is
// valid only while that text lives; every other field is a copy.
VCFRecord& textToVcfRecord(const VCFCache::Event& event, const VCFHeader& header, VCFRecord& record);

// Numeric features of records: the named INFO fields, then the named FORMAT
// fields of one sample. Each name must be declared by the header with
// Number=1 and Type Integer or Float, else construction throws
// std::runtime_error naming the field.
class VcfFeatureExtractor {
public:
    // Prints each name on standard output, one a line.
    VcfFeatureExtractor(const VCFHeader& header, const std::vector<std::string>& infoNames,
                        const std::vector<std::string>& formatNames);

    // Replaces `out` with one value per name in order (INFO names first):
    // the field's first value read by strtod, NaN when the record lacks it
    // or holds an empty text.
    void extract(const VCFRecord& record, const std::string& sample, std::vector<double>& out) const;

private:
    std::vector<std::string> infoNames_;
    std::vector<std::string> formatNames_;
};
