#pragma once
// Owning C stdio streams and getline's buffer. For streams whose close
// cannot lose data (read-only ones); a written stream is closed and checked
// by its writer.
#include <cstdio>
#include <cstdlib>
#include <memory>

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// getline's buffer, which it may move as lines grow; freed with its owner.
struct LineBuffer {
    char* text = nullptr;
    size_t capacity = 0;
    LineBuffer() = default;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer() { std::free(text); }
};
