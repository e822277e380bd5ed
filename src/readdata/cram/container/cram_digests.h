#pragma once
// The M5 digests (MD5 of the reference bases) and UR paths of a header's
// @SQ lines, filled in from the file's reference before the header is
// written. The missing digests are computed on 16 threads of a private pool,
// each over its own copy of the reference and its own group of contigs of
// about a sixteenth of the genome.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct cram_fd;
struct hdr_model;

inline constexpr int kCramDigestThreads = 16;

// 0, or -1 when a digest cannot be computed (a contig without a reference
// table entry or without bases) or a tag cannot be set; the header is then
// not to be written. An existing M5 tag is kept unchecked.
int cram_sq_digests(cram_fd* fd, hdr_model* header);

// The contig indexes of each of the 16 digest threads, from the contig
// lengths in index order: groups of consecutive contigs that each close once
// their length reaches a sixteenth of the total; the contigs left over after
// the walk form one more group when fewer than 16 closed. Contigs beyond the
// sixteenth closed group belong to none (the serial pass takes them).
std::vector<std::vector<int32_t>> cram_sq_digest_groups(const std::vector<int64_t>& lengths);

// The MD5 digest of n bytes into out; false when OpenSSL fails.
bool cram_md5(const void* data, size_t n, uint8_t out[16]);

// An MD5 digest as the 32 lower-case hex digits of an M5 tag, NUL-ended.
void cram_md5_hex(const uint8_t md5[16], char out[33]);

// The M5 digest of a contig of `length` bases, read a few MiB at a time:
// get(from, to, &delivered) gives the bases [from, to) (0-based) or null,
// release(piece) hands each piece back. Empty when a piece is missing or
// short, or OpenSSL fails; what get throws passes through.
std::string cram_contig_md5(int64_t length, const std::function<char*(int64_t, int64_t, int64_t*)>& get,
                            const std::function<void(char*)>& release);
