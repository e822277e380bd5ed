#pragma once
// The codec's byte-stream calls, carried out on the system's IOHandle, and
// the process-wide mutex the codec shares between its files. Every call
// forwards to the named IOHandle operation on the caller's thread; failures
// come back as the handle reports them (short counts, -1, negative close).
#include <cstddef>
#include <mutex>

class IOHandle;

// openIOHandle of the path (local file, URL, S3 object, gzip for ".gz");
// null on failure.
IOHandle* ioh_open(const char* path, const char* mode);
// A handle over an open descriptor; a writer when mode begins with 'w'.
IOHandle* ioh_dopen(int fd, const char* mode);
// A second handle on the same open file, for another thread.
IOHandle* ioh_clone(IOHandle* h, const char* path);
// Closes and deletes the handle; the close result (negative on failure).
int ioh_close(IOHandle* h);
// size * count bytes; the number of bytes moved.
size_t ioh_read(void* buf, size_t size, size_t count, IOHandle* h);
size_t ioh_write(const void* buf, size_t size, size_t count, IOHandle* h);
// The next byte (0..255), or -1 when nothing could be read.
int ioh_getc(IOHandle* h);
// The byte written, or -1.
int ioh_putc(int c, IOHandle* h);
long ioh_tell(IOHandle* h);
// The handle's error (0 for none).
int ioh_error(IOHandle* h);
// 0 when the handle reports a position of 0 or more, else -1.
int ioh_seek(IOHandle* h, long offset, int whence);
int ioh_flush(IOHandle* h);
// At most n - 1 bytes up to and including '\n', then a NUL; buf, or null
// when nothing was read.
char* ioh_gets(char* buf, int n, IOHandle* h);
// A gzip (or plain text) reader of the path.
IOHandle* ioh_gzopen(const char* path, const char* mode);

// The one process-wide mutex of the codec (it guards the spare record arrays
// that files share).
std::mutex* cram_shared_mutex();
void cram_shared_mutex_release(std::mutex* m);
// Throws std::system_error when the lock cannot be taken.
void cram_mutex_lock(std::mutex* m);
void cram_mutex_unlock(std::mutex* m);
