#pragma once
// The consensus search and read update of indel realignment. For one target
// the engine lays the reads' core bases (soft clips left out) without gaps
// on each candidate consensus of the target's reference window, at every
// offset; a read counts for a consensus only when it fits there better than
// along its own alignment. The best consensus's reads are then moved onto it
// (updateRead), the move is kept only when it reduces the window's mismatch
// columns, and the moved reads get new records (AlignedRead::makeRecord).
//
//     std::string window = ...;                 // reference bases from refStart on
//     AlignedRead x(read);
//     x.mismatchScore = mismatchQualitySum(read, window, refStart, x.leadClip, x.trailClip, 0, INT_MAX);
//     x.alignedScore = alignedMismatchSum(read, window, refStart);
//     BestConsensus best = findBestCon(window, refStart, reads, consensuses);
//
// Cigar elements are in the BAM encoding (length << 4 | code of "MIDNSHP=XB").
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/bamimpl/bam1.h"

class Read;
class thread_coop;

// The process-wide trace word of indel realignment (0 unless dbglevel is
// set; bit 0x2 traces the cleaning of targets).
extern int indelshiftTrace;
// Base letter -> code: 'A' 0, 'C' 1, 'G' 2, 'T' 3, anything else 4; a base
// counts in mismatch sums when its code is below 4.
extern uint8_t indelshiftBaseCode[256];

// One candidate alignment of the target's window: `sequence` is in window
// coordinates up to its indel, its cigar begins at window offset `start`.
struct Consensus {
    int start = 0;
    int mismatchSum = 0;
    std::vector<uint32_t> cigar;
    std::string sequence;
};

// A read taking part in the scoring of one target.
class AlignedRead {
public:
    explicit AlignedRead(const Read& read);
    virtual ~AlignedRead();
    AlignedRead(const AlignedRead&) = delete;
    AlignedRead& operator=(const AlignedRead&) = delete;

    const Read& read;
    const char* bases;  // the read's letters, decoded once on the engine's thread
    int leadClip = 0;   // soft-clipped bases at the read's start
    int trailClip = 0;  // soft-clipped bases at the read's end
    BamRecordPtr newRecord;
    int nm = 0;
    int newStart = -1;            // new alignment start, -1 unchanged
    std::vector<uint32_t> cigar;  // working cigar; empty until set
    int realignedMappingQual;
    int mismatchScore = 0;  // ungapped mismatch quality sum at the read's own start
    int alignedScore = 0;   // mismatch quality sum along the read's own cigar

    // Bases without the leading and trailing soft clips.
    int coreLength() const;
    // The working cigar becomes `core` with the read's clip elements put
    // back; a read without soft-clipped bases takes `core` alone (its hard
    // clips are dropped).
    void setCigar(const std::vector<uint32_t>& core);
    // Drops a record built before. False without a working cigar or with the
    // read's own; otherwise true when the read stays within maxMove bases of
    // its start (an unset newStart becomes the read's start).
    bool isAlignmentChanged(int maxMove);
    // Edit distance of the new alignment against the window: mismatches of
    // aligned bases inside the window, inserted bases, and deleted bases of
    // deletions that are neither the first nor the last element.
    void computeNm(std::string_view window, int refStart);
    // The read's record with the new position, cigar, mapping quality and
    // the tags OC, OP (only when moved) and NM (only when present); MD is
    // removed. Built once; with `release` the caller takes it (and frees
    // it), else it stays with the read.
    bam1_t* makeRecord(bool release);
    // The record with the read's own alignment (merged contig numbering).
    BamRecordPtr originalRecord() const;
};

// The best consensus of a search and the reads that move to it.
struct BestConsensus {
    int index = -1;            // into the consensus list; -1 none
    std::vector<int> reads;    // indexes into the aligned reads, in read order
    std::vector<int> offsets;  // the core's index in the consensus sequence
};

// Sum of the base qualities of the read's core bases that differ from
// `seq` when laid on it without gaps from index offset + read start -
// refStart (both bases among A, C, G, T); bases past the end of `seq` cost
// 99 each. Returns the partial sum as soon as it exceeds `limit` (checked
// after each block of four bases while more than four remain).
int mismatchQualitySum(const Read& read, const char* bases, std::string_view seq, int refStart, int leadClip,
                       int trailClip, int offset, int limit);
// Sum of the qualities of aligned bases that differ from the window.
int alignedMismatchSum(const Read& read, const char* bases, std::string_view window, int refStart);

// The consensus of a known indel at `eventStart` (REF of refLen bases, one
// ALT allele `alt`). Throws std::runtime_error for equal lengths.
void createConsensus(std::string_view window, int refStart, int eventStart, int refLen, std::string_view alt,
                     Consensus& out);
// The consensus of the read's working cigar (or its own). False unless it
// holds exactly one indel and fits the window.
bool createConsensusFromRead(std::string_view window, int refStart, const AlignedRead& x, Consensus& out);
// Shifts the single indel of `cigar` to the leftmost equivalent place
// (sequence 1 the reference, sequence 2 the query, i1 / i2 where the cigar
// begins in each); a cigar with no or several indels is returned as is.
std::vector<uint32_t> leftAlignIndel(const std::vector<uint32_t>& cigar, std::string_view seq1, std::string_view seq2,
                                     int i1, int i2);

// The consensus with the lowest mismatch sum (the first on ties), scored
// on the calling thread.
BestConsensus findBestCon(std::string_view window, int refStart, const std::vector<AlignedRead*>& reads,
                          std::vector<Consensus>& consensuses);
// The same search as pool tasks of about chunkSize comparisons each.
BestConsensus findBestConCoop(std::string_view window, int refStart, const std::vector<AlignedRead*>& reads,
                              std::vector<Consensus>& consensuses, int chunkSize, thread_coop* pool);

// Moves the read onto the consensus at `offset`: sets newStart and the
// working cigar. False for a consensus cigar of an unsupported shape.
bool updateRead(const Consensus& k, int refStart, AlignedRead& x, int offset);
// True when the working cigars leave fewer mismatch columns in the window
// than the reads' own alignments (or there were none).
bool mismatchColumnsReduced(const std::vector<AlignedRead*>& reads, std::string_view window, int refStart);

// Trace lines.
std::string realignCigarText(const std::vector<uint32_t>& cigar);  // "*" when empty
std::string consensusLine(const Consensus& k);
std::string alignedReadLine(const AlignedRead& x);
