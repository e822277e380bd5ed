#pragma once
// GVCFWriter: the VCF writer of the variant callers. Beside appending shard
// parts as VCFWriter does, it joins GVCF reference blocks across shard seams:
// each shard keeps its first completed block (head) and its still open block
// (tail) out of its part and hands them over in a GVCFWriter::Result. The
// writer keeps one pending block between appended parts and joins it with the
// next part's head when both lie in one GQ band, so a sharded run writes the
// records a single-shard run would. It also trims or drops what two shards
// both wrote at a seam (a deletion of shard k reaching into shard k+1).
//
// A partial output (Param::uncompacted, sharded traversal) writes the blocks
// at its open ends as "#FGQB" lines instead of records:
//     header
//     per contig: "#FGQB" line (the contig's first block, possibly empty),
//                 the contig's records (its indexed range)
//     after the last contig: one "#FGQB" line (the block still pending)
// and merge(const char*) joins such partial files, block seams included.
//
// Plain VCF output goes through the same writer: its blocks stay empty.
#include <string>

#include "readdata/vcf/GQBlock.h"
#include "readdata/vcf/VCFWriter.h"

class GVCFWriter : public VCFWriter {
public:
    // One shard's part with its two edge blocks. Both start empty at 0.
    class Result : public VCFWriter::Result {
    public:
        GQBlock headBlock;  // the first block the shard completed; empty at its place when none
        GQBlock tailBlock;  // the block still open at the end of the shard
    };

    GVCFWriter(const std::string& name, const GenomeIndex::Param& param);
    ~GVCFWriter() override;

    using VCFWriter::merge;
    // Appends one part. `r` must be a GVCFWriter::Result; anything else
    // (null included) is the final flush.
    void merge(VCFWriter::Result* r, IOHandle* src) override;
    // A per-shard GVCF writer sharing this writer's output class and index.
    VCFWriter* clone() override;
    // Appends a partial GVCF (or VCF) file with its index, joining the
    // blocks at its ends with the pending block.
    void merge(const char* path) override;

    // Writes blk and resets it (start = end, no band, lists emptied).
    // mode 0: as a reference-block record (nothing for a block without
    // positions); 1: as a "#FGQB" line; -1: as the "#FGQB" line that opens
    // the contig, the contig's indexed range restarting behind it.
    void writeBlock(GQBlock& blk, int mode);

    GQBlock block;                  // the pending block
    bool leadBlockPending = false;  // partial output: the contig's first block is not written yet

private:
    // Drops or trims the part's leading records that the pending block
    // already covers; consumed records are skipped in tci.
    void scanSeam(GQBlock& head, IOHandle* src, GenomeIndex::ContigIndex* tci);
};

// The seam join of an earlier block b1 with a later block b2. Afterwards b1
// holds what is final (to be written) and b2 what may still grow. Throws
// std::runtime_error when two blocks to join have different genotype counts.
void mergeGQBlock(GQBlock& b1, GQBlock& b2);

// Fills the lists of a block whose start and end are set from one
// reference-block record's FORMAT keys and sample values (DP, GQ, PL; bases
// '.'), its band being [GQ, GQ]. False when the columns do not match or DP or
// GQ is missing.
bool parseGQBlock(GQBlock& gqblk, const char* keys, const char* vals);
