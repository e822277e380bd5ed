#pragma once
// From the codec's own model to the system's BAM types: one bam1_t from the
// decoded fields of a CRAM record, and a bam_header_rec from a SAM header
// model. Plain functions; failures give -1 or null, never an exception.
#include <cstdint>

#include "readdata/bamimpl/bam1.h"

struct hdr_model;

// Fills `b` (which must exist; its buffer may be empty). Positions are
// 1-based, `end` is the 1-based position of the last reference base; cigar
// words are BAM cigar operations; `seq` has one character per base; `qual`
// is binary Phred, one byte per base, or null (stored as 0xFF). The data
// length covers `extra` bytes after the qualities, left for the caller's aux
// fields; l_aux is not touched. 0, or -1 when the buffer cannot grow.
int cram_make_bam_record(bam1_t* b, int extra, const char* name, int nameLen, int flag, int tid, int64_t pos,
                         int64_t end, int mapq, int nCigar, const uint32_t* cigar, int mtid, int64_t mpos,
                         int64_t isize, int seqLen, const char* seq, const uint8_t* qual);

// A new header holding a copy of the model's text and its reference names
// and lengths in reference order; null when memory runs out. The caller
// frees it with bam_header_free, then free.
bam_header_rec* cram_make_bam_header(const hdr_model* model);

struct cram_fd;
struct cram_slice;
struct cram_record;

// Converts record `index` of a decoded slice (`record` points at it) into
// `b`: its name (stored, or generated from the file's prefix, ":" and the
// record counter plus the first fragment's index plus 1, so mates share a
// name), fields, bases, qualities, stored aux fields and an RG field for its
// read group. The record's data size, or -1 with bit 4 of the file's err set
// (a read group outside the header's, offsets outside the slice's buffers).
int cram_to_bam(const hdr_model* header, cram_fd* fd, cram_slice* slice, const cram_record* record, int index,
                bam1_t* b);

// The next record of the file within its range, converted into `b`: its
// data size, or -1 at the end (eof set) or on an error (err set).
int cram_next_bam(cram_fd* fd, bam1_t* b);
