#pragma once
// A gzip stream through zlib's file interface. A local file is read with
// gzopen and written through a descriptor the run's file list created
// (base/RunFiles.h); any other source is read through openIOHandle by a pump thread
// that copies it into a socket pair which zlib reads from.
#include <zlib.h>

#include <atomic>
#include <string>
#include <thread>

#include "readdata/iohandle/BufferIOHandle.h"

class GzipHandle : public BufferIOHandle {
public:
    static constexpr size_t kBufferSize = 16384;

    // A closed handle, used as the prototype for open().
    GzipHandle();
    // Wraps an open gz stream; the handle owns it from now on.
    GzipHandle(gzFile stream, bool write);
    ~GzipHandle() override;

    // A reader decompressing `inner`, which a pump thread owns from now on
    // (and deletes at end of input). `path` names the source in messages.
    static GzipHandle* openPumped(IOHandle* inner, const char* path);

    IOHandle* clone() override;
    IOHandle* open(const char* path, const char* mode) override;
    int close() override;
    ssize_t read(void* dst, size_t n) override;
    ssize_t write(const void* src, size_t n) override;
    long seek(long off, int whence) override;
    int flush() override;
    long size() override;
    long mtime() override;
    const char* strerror() override;
    int fill() override;

private:
    // gzread with end-of-stream checks: a stream cut short or a failed pump
    // is an error, not a clean end.
    ssize_t readStream(void* dst, size_t n);
    void stopPump();

    gzFile gzfile = nullptr;
    std::thread pump;
    int pumpFd = -1;  // our end of the socket pair, owned by gzfile
    std::atomic<bool> pumpFailed{false};
    std::string pumpMessage;  // written by the pump before it fails
};
