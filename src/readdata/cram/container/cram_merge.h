#pragma once
// Appending the containers of one CRAM file to another without decoding
// their records: headers are read and renumbered, slice data is copied.
#include <cstdio>

struct cram_fd;

// Appends every container of `in`, from its position up to its end-of-file
// container, to `out`: record counters continue `out`'s, landmarks follow
// the rewritten slice headers, and each slice's data blocks are copied as
// they are. With `index`, one `.crai` line per slice is printed there
// (reference id, start, span, container offset in `out`, landmark, slice
// size). Both files must be of one version. 0, or -1 (with a message on
// standard error for a read error or an unexpected block).
int cram_merge_file(cram_fd* out, cram_fd* in, FILE* index);
