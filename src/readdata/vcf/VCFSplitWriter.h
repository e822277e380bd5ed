#pragma once
// VCFSplitWriter: VCF output split by sample group. The main output is
// sites-only and holds every site; each group output holds CHROM, POS, "."
// for ID to FILTER, INFO RECID, FORMAT and the group's sample columns. Every
// main record gets INFO RECID=n (n counts the records appended, from 0,
// across contigs and parts) and the group lines of that record carry the
// same RECID, so the two kinds of line link one to one.
//
// The engines' per-shard writers are plain GVCF writers (clone is
// GVCFWriter's) writing whole records with every sample; the split happens
// when a part is appended (copy). Every output has its own index.
//
//     VCFSplitWriter w(algoName, param);
//     w.open(path, groups);     // group output path -> its sample columns
//     w.writeHeader(header);    // header with every sample and the RECID line
//     parts: w.mergeTempFile(result, partPath) ...
//     w.close();
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/vcf/GVCFWriter.h"

class VCFSplitWriter : public GVCFWriter {
public:
    // Set on the group entry of a group's highest sample column.
    static constexpr int kLastColumn = 1 << 30;

    VCFSplitWriter(const std::string& name, const GenomeIndex::Param& param);
    // Deletes group writers left by a close that failed.
    ~VCFSplitWriter() override;

    using GVCFWriter::open;
    // Opens the main output and one output per group, in map order (group
    // number = position in the map). A sample column in two groups is a
    // programming error of the caller.
    void open(const char* path, const std::map<std::string, std::vector<int>>& groups);
    // Writes the header sites-only to the main output and with each group's
    // samples (in column order) to that group's output.
    void writeHeader(const VCFHeader& header) override;
    // Distributes one contig's records of a part over the outputs.
    void copy(IOHandle* src, GenomeIndex::ContigIndex* tci) override;
    // Closes the main output, then every group output (indexes saved).
    void close() override;

    std::vector<std::string> groupPaths;
    std::vector<int> smgrps;  // per sample column: group number (| kLastColumn), -1 for none
    std::vector<std::unique_ptr<VCFWriter>> writers;
    int recordId = 0;
};
