#pragma once
// The BAM of what the assembly callers assembled: per active region, one
// pseudo-read per candidate haplotype (HapRead of the assembler, named
// "HAPLOTYPE") and the region's reads re-expressed on the reference after
// realignment to their most likely haplotype (RealignedRead). Callers tag
// each record before it enters the writer:
//     haplotype:       ZH = "A<regionStart>_<regionEnd>_H<haplotype>"
//     realigned read:  ZH = "A<regionStart>_<regionEnd>_H<hapIndex>",
//                      ZR = "A<regionStart>_<regionEnd>_H<hapIndex>_R<read>"
// (region span 0-based, end exclusive, printed unsigned).
//
// Main writer (the algo): construct with the output header, open(path) in
// the algo's open step, merge(partPath) per shard result in shard order,
// close() in its close step. Per engine: a copy, opened on the shard's part
// at shard start; before a region's records, flush(regionStart - 100, or 0);
// each record pushed with push(); close() at shard stop writes what is left.
//
// Records wait in a min-heap until no later region can place a record before
// them, in a copy until the engine's next region, in the main writer until
// no later part can: a part's last regions may reach past its shard's end,
// where the next part's first records lie, so merge interleaves the two and
// the output is the one sorted stream a single shard writes.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/Bamsink.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/read/Read.h"

class ShardPart;
struct ReadClip;

class HapBamWriter {
public:
    // The main writer: owns `header`, nothing open.
    HapBamWriter(BamHeaderPtr header, const std::map<std::string, std::string>& options);
    // A per-engine copy: header shared, options copied, empty heap.
    HapBamWriter(const HapBamWriter& other);
    HapBamWriter& operator=(const HapBamWriter&) = delete;
    virtual ~HapBamWriter();

    // Main writer: header written and index built while writing; copy: a
    // part with a header and no index.
    void open(const char* path);
    // Writes the waiting records that start before `pos` (any contig: a copy
    // writes one contig per shard).
    void flush(int pos);
    // Queues `record` (filled by Read::toBam and tagged).
    void push(BamRecordPtr record);
    // push for a record of the region whose reference haplotype starts at
    // `regionStart`: one starting before it is an internal error
    // (std::logic_error "b->core.pos >= (int)s").
    void pushInRegion(BamRecordPtr record, uint32_t regionStart);
    // The region's reads, clip j as its RealignedRead (one made from the
    // clip, hapIndex -1, for a clip left alone), tagged ZH and ZR with
    // (regionStart, regionEnd, hapIndex, j), its mapping quality from its
    // row of `likelihoods` (`haplotypes` cells per clip) by realignedMapq.
    void pushRealignedReads(uint32_t regionStart, uint32_t regionEnd, const std::vector<ReadClip>& clips,
                            const std::vector<double>& likelihoods, size_t haplotypes, bool zeroWithoutSecond);
    // A copy writes everything still waiting first.
    void close();
    // Main writer: joins the part at `partPath` into the output in record
    // order and deletes the part file. Every later part places its records
    // at or after `nextFrom` on this part's contig (or on a later contig);
    // records from there on wait in `heap` for the next part or close.
    void merge(const char* partPath, int nextFrom);
    // The same for a shard's part (nothing for an empty one), which then
    // names no file: the join removed it.
    void merge(ShardPart& part, int nextFrom);

    std::vector<BamRecordPtr> heap;              // min-heap by recordAfter
    bam_header_rec* header;                      // ownedHeader, or the main writer's in a copy
    BamHeaderPtr ownedHeader;                    // the main writer's; null in a copy
    std::map<std::string, std::string> options;  // "bam_compression"
    std::unique_ptr<BamWriter> writer;
    bool isCopy = false;
};

// The heap order, as "a comes after b": contig, position, forward before
// reverse strand, name bytes, flag, mapping quality, mate contig, mate
// position, insert size, then the record's length and bytes (the
// haplotypes of one region tie on everything before).
bool recordAfter(const bam1_t* a, const bam1_t* b);

// A read of the region re-expressed on the reference; owns its cigar.
class RealignedRead : public Read {
public:
    // The read cut to the clip's window [sloc, eloc) x [soff, eoff) with its
    // own alignment; soft-clipped bases inside the window become matches.
    RealignedRead(ReadClip& clip, bool softClipEnds);
    // The clip's bases placed at `pos` with `cigar` (realigned to haplotype
    // `hapIndex`); leading deletions move the start. The clip is rebased on
    // this read.
    RealignedRead(ReadClip& clip, int pos, const std::vector<uint32_t>& cigar, int hapIndex, bool softClipEnds);
    RealignedRead(const RealignedRead&) = delete;
    RealignedRead& operator=(const RealignedRead&) = delete;
    ~RealignedRead() override = default;

    int hapIndex = -1;  // -1: the read keeps its own alignment

private:
    // Points cigar at cigarStore (ends soft-clipped when asked) and seq,
    // qual and len at the clip's part of the source read.
    void finish(const ReadClip& clip, bool softClipEnds);
    std::vector<uint32_t> cigarStore;
};

// "A%u_%u_H%d" and "A%u_%u_H%d_R%d" tag texts.
std::string haplotypeTag(uint32_t regionStart, uint32_t regionEnd, int hap);
std::string realignedReadTag(uint32_t regionStart, uint32_t regionEnd, int hap, int read);
// Appends a Z tag; throws std::bad_alloc when the record cannot grow.
void addStringTag(bam1_t* record, const char tag[2], const std::string& value);
