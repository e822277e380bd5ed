#pragma once
// The one way a reader words an index that disagrees with its data file.
//
// A reader that follows an index's offset into its data file and finds
// there no block, container or line start, an offset past the end of a
// complete file, a record of another contig or range, or a contig count
// that differs from the file's header throws this error: it names both
// files and the likely cause, so that a stale index is never reported as a
// damaged data file. Damage found by reading the data file from its start
// (a cut file, a block that fails its checksum) stays worded as damage of
// the data file. The IndexMismatch test names any other text that words an
// index disagreement.
#include <cstdint>
#include <string>

// Throws std::runtime_error "Index INDEX does not match DATA: WHAT (is the
// index stale? rebuild it)".
[[noreturn]] void throwIndexMismatch(const std::string& indexFile, const std::string& dataFile,
                                     const std::string& what);

// The wordings of WHAT shared by the readers. `offset` is where the index
// pointed: a file offset, or the block address of a virtual offset.
std::string notABlockStart(uint64_t offset);
std::string pastTheEnd(uint64_t offset);
