#pragma once
// A stdio stream that writes BGZF: the text written is cut into blocks of at
// most 65,280 bytes, each one gzip member with the "BC" extra field that
// gives its size, and the end-of-file block is added at fclose. What gzip,
// zcat and bgzip -d read; what the project's BGZF reader (readdata's
// BGZFHandle) reads by position. fopenCreated writes through it any file
// whose name ends in ".gz", so every text output named so is BGZF.
#include <cstdio>
#include <string>

// True when the last path component's last extension is exactly "gz".
bool namesGzip(const std::string& path);

// A stream writing BGZF to `fd`, which it owns from now on (closed by
// fclose, which fails when a write failed). Null with errno when it cannot
// be made (the descriptor is then closed).
FILE* bgzfWriteStream(int fd);
