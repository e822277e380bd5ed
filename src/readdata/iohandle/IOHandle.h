#pragma once
// The byte-stream abstraction every file of the system is read and written
// through. A handle is either a reader or a writer for its whole life and is
// used by one thread at a time. Operations report failure with a negative
// result and keep the reason in error() / strerror().
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

class IOHandle {
public:
    IOHandle() : rw_mode(0), shared(0) {}
    virtual ~IOHandle() = default;
    IOHandle(const IOHandle&) = delete;
    IOHandle& operator=(const IOHandle&) = delete;

    // A second, independent reader on the same source (null when refused).
    virtual IOHandle* clone() = 0;
    // Opens `path` with this handle's class, which serves as a prototype.
    virtual IOHandle* open(const char* path, const char* mode) = 0;
    virtual int close() = 0;
    virtual int set_bufsize(size_t n);
    virtual ssize_t read(void* dst, size_t n) = 0;
    virtual ssize_t write(const void* src, size_t n) = 0;
    // seek(0, SEEK_CUR) is tell for every handle.
    virtual long seek(long off, int whence) = 0;
    // Reads up to and including `delim`, at most `n` bytes; no NUL is added.
    virtual ssize_t read_until(void* dst, size_t n, char delim) = 0;
    virtual int flush() = 0;
    // Copies the source bytes [begin, end) into this handle. 0 on success,
    // -2 on a read failure or a source that ends before `end`, -3 on a
    // write failure. `offsets` is used only by block-compressed streams.
    virtual int copy(IOHandle* src, long begin, long end, std::map<long, long>* offsets = nullptr);
    virtual long size();
    virtual long mtime();
    virtual int error();
    virtual const char* strerror();

    ssize_t printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    ssize_t vprintf(const char* fmt, va_list ap);

    bool isWriter() const { return rw_mode; }
    bool isShared() const { return shared; }

protected:
    // The system text of an errno value, in a per-thread buffer.
    static const char* systemText(int code);

    unsigned rw_mode : 1;  // opened for writing
    unsigned shared : 1;   // shares a descriptor owned by another handle
    int err = 0;           // errno value or a handle-specific code; 0 when fine
};

// The openers, defined apart from the handle classes (OpenIOHandle.cpp).
//
// Opens `path` by its scheme and name: "s3://", "http://" and "https://"
// are remote files; anything else is a local file. A last path component
// ending in ".gz" is block-compressed (BGZF); for reading, a ".gz" file whose
// first member is plain gzip is read as a gzip stream instead. Mode "w"
// writes, "wx" writes a part file (a local file created anew, exclusively
// and with mode 0600, after removing what stood at its name: see
// base/PartFile.h), "q" opens only to learn the size, anything else reads.
// A local file created for writing is noted by base/RunFiles.h, so a run
// that fails takes it back. Returns null on failure with the reason in
// errno. The first "s3://" open loads the AWS credentials and throws
// std::runtime_error when there are none.
IOHandle* openIOHandle(const char* path, const char* mode);

// True when the last path component's last extension is exactly "gz": the
// names openIOHandle writes as BGZF and reads compressed.
bool hasGzExtension(const char* path);

// What a local regular file's first bytes show it holds: "bgzip", "gzip"
// (a gzip member that is no BGZF block), "bzip2", "xz", "zstd" or "plain"
// (anything else, an empty file among them); null for a file that cannot be
// read and for a remote one.
const char* fileContent(const char* path);
// The compression of fileContent among those no reader takes ("bzip2",
// "xz" or "zstd"), or null; the second form for a content already told.
const char* unreadCompression(const char* path);
const char* unreadCompressionOfContent(const char* content);

// Size of the file at `path` in bytes (compressed size for ".gz"), -1 when
// it cannot be opened or has no size (a pipe).
long fileSize(const char* path);

// Reads one whole line of `src` (its newline included, when there is one)
// into `line`, however long, through `buf` (not empty) in pieces of its
// size. 0 at the end of the input, -1 on a read error, else 1.
int readLine(IOHandle* src, std::string& line, std::vector<char>& buf);
