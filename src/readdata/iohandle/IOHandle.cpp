/*
 * Supplies the default behaviour of byte-stream handles, built on the virtual read, write, seek
 * and read_until of the concrete class. Formatted output ends in a single write() call, and
 * readLine() joins pieces until a newline or the end of input.
 */
#include "readdata/iohandle/IOHandle.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

int IOHandle::set_bufsize(size_t) { return 0; }

int IOHandle::copy(IOHandle* src, long begin, long end, std::map<long, long>*) {
    if (src->seek(begin, SEEK_SET) < 0) return -2;
    char chunk[1024];
    while (begin < end) {
        // A range of 2500 bytes is asked for as 1024, 1024 and 452; a short read only adds turns.
        size_t want = std::min<long>(end - begin, sizeof(chunk));
        ssize_t got = src->read(chunk, want);
        if (got < 0) return -2;
        if (got == 0) return -2;  // the source ended before `end`: the copy is incomplete
        if (write(chunk, got) != got) return -3;
        begin += got;
    }
    return 0;
}

long IOHandle::size() {
    long here = seek(0, SEEK_CUR);
    if (here < 0) return -1;
    long end = seek(0, SEEK_END);
    // The position is restored even when seeking to the end failed; that failure is then returned
    // as -1.
    if (seek(here, SEEK_SET) < 0) return -1;
    return end;
}

long IOHandle::mtime() { return -1; }

int IOHandle::error() { return err; }

const char* IOHandle::strerror() { return systemText(err); }

const char* IOHandle::systemText(int code) {
    // The next call on the same thread may overwrite the text returned.
    thread_local char text[256];
    // GNU strerror_r may return a static string instead of filling `text`.
    return strerror_r(code, text, sizeof(text));
}

ssize_t IOHandle::printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ssize_t r = vprintf(fmt, ap);
    va_end(ap);
    return r;
}

ssize_t IOHandle::vprintf(const char* fmt, va_list ap) {
    char small[1024];
    va_list again;
    // The first vsnprintf uses up `ap`, so the second pass needs its own copy.
    va_copy(again, ap);
    int len = vsnprintf(small, sizeof(small), fmt, ap);
    if (len < 0) {
        va_end(again);
        err = EINVAL;
        return -1;
    }
    // `len` leaves out the final NUL: 1023 characters still fit, 1024 need the heap.
    if (len < (int)sizeof(small)) {
        va_end(again);
        return write(small, len);
    }
    std::unique_ptr<char[]> big(new char[len + 1]);
    vsnprintf(big.get(), len + 1, fmt, again);
    va_end(again);
    return write(big.get(), len);
}

int readLine(IOHandle* src, std::string& line, std::vector<char>& buf) {
    line.clear();
    for (;;) {
        ssize_t got = src->read_until(buf.data(), buf.size(), '\n');
        if (got < 0) return -1;
        // A last line without a newline still counts as a line; the following call returns 0.
        if (got == 0) return line.empty() ? 0 : 1;
        line.append(buf.data(), got);
        if (line.back() == '\n') return 1;
    }
}
