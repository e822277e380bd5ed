#pragma once
// Reading the records of a CRAM file: containers and slices are walked
// within the file's range, each slice is decoded at once into its records
// (sequence, CIGAR, qualities, aux fields with MD and NM rebuilt against
// the reference, mates resolved inside the slice), and the records are
// handed out one at a time.
//
// A file is read by one thread at a time. Every failure is an error (bits
// of fd->err) with a plain line on standard error, never a quiet end of the
// data: a caller tells the two apart by err.
#include <cstdint>

struct cram_fd;
struct cram_container;
struct cram_slice;
struct cram_record;
struct hdr_model;

// Decodes every record of a slice read with cram_slice_read, against the
// container's compression header; 0 or -1. The slice's reference piece is
// borrowed from the file's cram_ref_source only while the slice decodes,
// and is checked against the slice header's MD5 (unless ignore_md5). The
// records and their buffers belong to the slice.
int cram_decode_slice(cram_fd* fd, cram_container* c, cram_slice* s, hdr_model* header);

// The next record within fd->range, or null at the end (eof set) or on an
// error (err set). `slice` and `index` (when not null) get the decoded slice
// the record belongs to and its index there; both stay valid until the next
// call.
cram_record* cram_next_record(cram_fd* fd, cram_slice** slice = nullptr, int* index = nullptr);
