#pragma once
// Candidate contigs and long clips mapped back to the reference by an
// external short-read aligner: the FASTQ records whose names lead back to
// the candidates ("<kind>_<middle>_<index>"), the aligner's run, the SAM
// read-back that moves the candidates' breakpoints, and the records the
// clip hits confirm.
//
// Everything here runs on the resolution pass's thread; the aligner runs as
// a child process while the pass waits, started with an argument vector by
// posix_spawnp (never a shell). Its scratch files (.fq, .sam, .err) are
// created exclusively and removed on every path.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/CoveragePileup.h"
#include "algo/sv/PointGroups.h"
#include "algo/sv/SvRecordWriter.h"
#include "algo/sv/SvTables.h"
#include "base/Printer.h"

// Contig name -> the clip points sent to the aligner, in the order their
// "RS" records are numbered.
using RealignPoints = std::map<std::string, std::vector<PointMtStruct*>>;

// Cuts `text` at every `sep` (writing a NUL over it) and sets `fields` to
// the pieces: n separators give n + 1 fields, empty ones included.
void splitFields(char* text, char sep, std::vector<char*>& fields);

// prefix_contig_i with the candidate's seq, for each candidate i.
void writeSingleCandidates(const std::vector<ResolveCandidate>& candidates, FILE* out, const char* prefix);
// prefix_L_i with seq, then prefix_R_i with seq2, for each candidate i.
void writePairCandidates(const std::vector<ResolveCandidate>& candidates, FILE* out, const char* prefix);

// The clip thresholds that decide which points' clips are worth mapping: a
// long clip with modest support (A) or a shorter one with more (B).
struct ClipRealignLimits {
    unsigned minClipA = 0, minSupportA = 0, minClipB = 0, minSupportB = 0;
};
// Sizes `hits` to the points and unsets every hit; writes "RS"_contig_i with
// the clip text for each active point whose average mapping quality is at
// least 5 and whose clip and group support pass either limit pair.
void writeClipSequences(const std::vector<PointMtStruct*>& points, const std::string& contig,
                        const std::vector<PMUGroup>& groups, const PointTable& table, std::vector<ClipContigHit>& hits,
                        FILE* out, const ClipRealignLimits& limits);

// Turns the placed clips into DEL/DUP records (size within [minSize,
// maxSize]) or FUS records (another contig, only with writeOther); every
// placed active point is retired and its read joins `joined`, whether a
// record was written or not. A contig without hits is reported on `err`.
void writeClipHitRecords(const RealignPoints& points, const ClipContigHits& hits, SvRecordWriter& writer,
                         std::vector<PMUGroup>& groups, JoinedSeqs& joined, bool writeOther, int64_t minSize,
                         int64_t maxSize, FILE* err = messageFile());

// Reads the aligner's SAM output and moves the candidates and clip hits to
// where their contigs aligned. 0 when the whole file was read; -1 when it
// could not be opened or stopped at a malformed line (the message is on
// `err`; candidates moved by earlier lines keep their changes). Two
// coverage readers (normal, tumor) select the tumor/normal rules.
int loadContigAlignments(const std::string& samPath, const RealignPoints& points, std::vector<CoverageReader>& readers,
                         ClipContigHits& hits, ResolveCandidateLists& candidates, int32_t maxSpan,
                         FILE* err = messageFile());

// The external aligner's run. `command` is split at blanks into the program
// (looked up on PATH) and its arguments, `reference` is appended as the last
// argument, and no shell ever sees any of it. Standard input is fqPath,
// standard output samPath (created exclusively), standard error errPath
// (created exclusively, removed afterwards); with `debug`, what the aligner
// wrote there (its first MiB) is printed through the printer once it ends.
// Throws std::runtime_error naming the command, the
// exit status or signal and the tail of the aligner's standard error when
// it cannot be started or does not exit with 0.
void runAligner(const std::string& command, const std::string& reference, const std::string& fqPath,
                const std::string& samPath, const std::string& errPath, bool debug);

// Active points whose read (or its reverse complement) no joined sequence
// already explains, per contig in point-table order.
RealignPoints collectRealignPoints(PointTable& table, const std::vector<PMUGroup>& groups, const JoinedSeqs& joined);

struct ContigRealignment {
    std::string command;     // the aligner's program and leading arguments
    std::string reference;   // FASTA path, the aligner's last argument
    std::string mapTmpPath;  // scratch name: ".fq", ".sam" and ".err" are added
    bool debug = false;      // the aligner's standard error is printed
    ClipRealignLimits limits;
    bool writeOther = false;  // clip hits on other contigs become FUS records
    int64_t minSize = 0, maxSize = 0;
    int32_t maxSpan = 0;
};

// The whole step: the candidates and the collected clip points go to the
// aligner as one FASTQ file in one run, its SAM output moves them, and the
// records it confirms are written. A SAM file with a malformed line writes
// none of them (its message is on `err`). The scratch files are removed on
// every path; an aligner that fails throws (see runAligner).
void realignContigs(const ContigRealignment& how, PointTable& table, std::vector<PMUGroup>& groups,
                    ResolveCandidateLists& lists, JoinedSeqs& joined, std::vector<CoverageReader>& readers,
                    SvRecordWriter& writer, FILE* err = messageFile());
