#pragma once
// The one door every file a run reads comes through. The caller says what
// the file is (its kind, and the option, key or file that named it); the
// door knows the file by its content, whatever its name:
//   - plain, gzip and BGZF are read (a stream decompressed);
//   - bzip2, xz and zstd are refused naming who named the file, the file and
//     the compression;
//   - a UTF-8 byte-order mark at the start of a text is skipped;
//   - a pipe or FIFO is read once as a stream by a kind that reads once, and
//     refused, saying it cannot be read by position or twice, by one that
//     does;
//   - a folder, a missing or unreadable file is refused with the system's
//     reason.
// Every refusal is a std::runtime_error whose text names the file. Lines of
// a text are read by TextLines, which takes "\n", "\r\n" and a lone "\r" as
// line ends alike. The ReadingPath test names any other way of opening a file
// to read under src/, each exception with its reason.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "readdata/iohandle/IOHandle.h"

// How a kind of file is read.
enum class ReadAccess {
    kStream,      // once from start to end, decompressed; a pipe is read as it comes
    kByPosition,  // decompressed by position or more than once (plain or BGZF); no pipe, no plain gzip
    kAsStored,    // its bytes as stored, by position (a format that decodes its own blocks); no pipe
};

// A kind of file the run reads: the name messages give it when no option
// names it, how it is read, and whether the data reader reads numbers out
// of its cells (algo/DataReader.h; the HostileData test feeds each such
// kind hostile values).
struct ReadKind {
    const char* name;
    ReadAccess access;
    bool dataCells;
};

// The kinds the door opens, one each for every reader of the run.
namespace readkind {
inline constexpr ReadKind kAlignment{"alignment file", ReadAccess::kAsStored, false};
inline constexpr ReadKind kIndex{"index", ReadAccess::kAsStored, false};
inline constexpr ReadKind kTextIndex{"index", ReadAccess::kStream, false};
inline constexpr ReadKind kBgzfFile{"BGZF file", ReadAccess::kAsStored, false};
inline constexpr ReadKind kReference{"reference", ReadAccess::kByPosition, false};
inline constexpr ReadKind kReferenceIndex{"reference index", ReadAccess::kStream, false};
inline constexpr ReadKind kVcf{"vcf file", ReadAccess::kByPosition, true};
inline constexpr ReadKind kVcfStream{"vcf file", ReadAccess::kStream, false};
inline constexpr ReadKind kPartial{"partial file", ReadAccess::kAsStored, false};
inline constexpr ReadKind kIntervalList{"interval list", ReadAccess::kStream, false};
inline constexpr ReadKind kNameList{"read name list", ReadAccess::kStream, false};
inline constexpr ReadKind kGeneList{"gene list", ReadAccess::kStream, false};
inline constexpr ReadKind kCalibrationTable{"calibration table", ReadAccess::kStream, true};
inline constexpr ReadKind kModel{"model file", ReadAccess::kStream, true};
inline constexpr ReadKind kParameters{"parameter file", ReadAccess::kStream, true};
inline constexpr ReadKind kScript{"script", ReadAccess::kStream, false};
inline constexpr ReadKind kSampleGroups{"split config file", ReadAccess::kStream, false};
inline constexpr ReadKind kCoverageFile{"coverage file", ReadAccess::kAsStored, false};
inline constexpr ReadKind kPanelOfNormals{"panel of normals", ReadAccess::kAsStored, false};
inline constexpr ReadKind kNameSet{"read name set", ReadAccess::kAsStored, false};
// Tables whose numbers the data reader reads.
inline constexpr ReadKind kCoverageTable{"coverage table", ReadAccess::kStream, true};
inline constexpr ReadKind kSegmentTable{"segment table", ReadAccess::kStream, true};
inline constexpr ReadKind kPileupTable{"pileup table", ReadAccess::kStream, true};
inline constexpr ReadKind kTranchesTable{"tranches file", ReadAccess::kStream, true};
}  // namespace readkind

// Every kind above, in the order declared.
const std::vector<const ReadKind*>& readKinds();

// What is being read: its kind and who named it ("--dup_read_name", "the
// model's key ..."; empty: the kind's name stands in messages).
struct ReadRole {
    const ReadKind& kind;
    std::string namedBy;
    ReadRole(const ReadKind& k, std::string by = {}) : kind(k), namedBy(std::move(by)) {}
    // "--opt" or the kind's name: the subject of a refusal.
    std::string subject() const { return namedBy.empty() ? kind.name : namedBy; }
};

// Opens `path` for reading as `role` says it is read. Never null: a file
// that cannot be read as asked throws std::runtime_error with the true
// reason, naming the role's subject and the file.
std::unique_ptr<IOHandle> openToRead(const std::string& path, const ReadRole& role);
// The same, but a file the system will not open (missing, not allowed)
// gives null with its errno in `openError`, for a caller that words that
// refusal itself; every other refusal throws as above.
std::unique_ptr<IOHandle> openToRead(const std::string& path, const ReadRole& role, int& openError);

// openToRead's second form as a raw pointer, with a refusal by the system
// left in errno (null), for callers that word that refusal from errno.
IOHandle* openToReadOrErrno(const std::string& path, const ReadRole& role);

// A stdio stream over openToRead's handle, for a reader written with
// stdio: fclose closes it. Null with the errno in `openError` where
// openToRead's second form gives null (the stream itself failing to be
// made among them); other refusals throw.
FILE* openToReadStdio(const std::string& path, const ReadRole& role, int& openError);

// The whole decompressed content of a file read as a stream (for libraries
// that parse from memory).
std::string readWholeFile(const std::string& path, const ReadRole& role);
// The same, with a file the system will not open given as its errno in
// `openError` (and an empty result), as openToRead's second form.
std::string readWholeFile(const std::string& path, const ReadRole& role, int& openError);

// Checks a file a library opens by its own path (HDF5, LMDB) as openToRead
// would, without opening it: a pipe, a folder, a missing file and any
// compression are refused naming the role's subject and the file.
void checkToRead(const std::string& path, const ReadRole& role);

// What a local file's first bytes show it holds, as the door tells it:
// "bgzip", "gzip", "bzip2", "xz", "zstd" or "plain"; null for a file that
// is not a regular local one.
const char* contentOfFile(const std::string& path);

// The lines of a text file read through the door: "\n", "\r\n" and a lone
// "\r" each end a line, and are not part of it. A read failure part-way
// (a cut gzip member, a failed disk) throws, naming the file.
class TextLines {
public:
    TextLines(const std::string& path, const ReadRole& role);
    // A reader over a handle already open (`path` names it in messages).
    TextLines(std::unique_ptr<IOHandle> handle, std::string path);
    ~TextLines();

    // The next line into `line`; false at the end of the file.
    bool next(std::string& line);
    // The number (from 1) of the line last read.
    long lineNumber() const { return number_; }
    const std::string& path() const { return path_; }

private:
    std::unique_ptr<IOHandle> handle_;
    std::string path_;
    std::vector<char> buf_;
    size_t at_ = 0, end_ = 0;
    bool eof_ = false;
    bool skipLf_ = false;  // the last line ended in "\r": a "\n" next belongs to it
    long number_ = 0;
    bool fill();
};
