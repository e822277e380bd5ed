// Driver for bench/bgzf_bench.sh: compresses or decompresses one file
// through BGZFHandle, so the script can time it against bgzip.
//   bgzf_bench compress IN OUT THREADS [LEVEL]   (THREADS 0: no pool)
//   bgzf_bench decompress IN OUT
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/coop/thread_coop.h"
#include "readdata/bgzfhandle/BGZFHandle.h"

namespace bgzf_bench {

namespace {

// Copies one file into another in chunks of 1 MiB, with BGZFHandle on the output side when
// compressing and on the input side when decompressing. main picks the direction from its
// arguments and returns the chosen function's result as the exit status. When compressing, worker
// threads are started before the handle gets the pool and joined after the handle is destroyed.
constexpr size_t kChunk = 1 << 20;

// One write may take only part of the buffer, so p and n move on by what was taken: if 600,000 of
// 1,048,576 bytes go out, the next call gets the other 448,576. An n of 0 succeeds without a call.
bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t put = ::write(fd, p, n);
        if (put <= 0) return false;
        p += put;
        n -= put;
    }
    return true;
}

int compress(const char* in, const char* out, int threads, const char* level) {
    int fd = ::open(in, O_RDONLY);
    if (fd < 0) {
        perror(in);
        return 1;
    }
    thread_coop pool;
    for (int i = 0; i < threads; ++i) {
        {
            // Counted before the thread exists, so the count covers a worker that has not been
            // scheduled yet.
            std::lock_guard<std::mutex> lock(pool.mutex);
            pool.active++;
        }
        pool.threads.emplace_back([&pool] { pool.worker([] {}); });
    }
    int rc = 0;
    {
        BGZFHandle w;
        std::string mode = std::string("w") + level;
        if (w.openFile(out, mode.c_str()) < 0) {
            fprintf(stderr, "%s: %s\n", out, w.strerror());
            rc = 1;
        } else {
            if (threads > 0) w.setThreadPool(&pool, nullptr, nullptr);
            std::unique_ptr<char[]> buf(new char[kChunk]);
            ssize_t n;
            while ((n = ::read(fd, buf.get(), kChunk)) > 0) {
                if (w.write(buf.get(), n) != n) {
                    rc = 1;
                    break;
                }
            }
            if (n < 0 || w.close() < 0) {
                fprintf(stderr, "%s: %s\n", out, w.strerror());
                rc = 1;
            }
        }
    }
    pool.leave();
    // A std::thread must be joined before clear() destroys it, or the program terminates.
    for (auto& t : pool.threads) t.join();
    pool.threads.clear();
    ::close(fd);
    return rc;
}

int decompress(const char* in, const char* out) {
    BGZFHandle r;
    if (r.openFile(in, "r") < 0) {
        fprintf(stderr, "%s: %s\n", in, r.strerror());
        return 1;
    }
    int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        perror(out);
        return 1;
    }
    std::unique_ptr<char[]> buf(new char[kChunk]);
    ssize_t n;
    while ((n = r.read(buf.get(), kChunk)) > 0) {
        if (!writeAll(fd, buf.get(), n)) {
            perror(out);
            return 1;
        }
    }
    if (n < 0) {
        fprintf(stderr, "%s: %s\n", in, r.strerror());
        return 1;
    }
    // close() can report an error of earlier writes, so it decides the exit status too.
    return ::close(fd) < 0 ? 1 : 0;
}

}  // namespace

}  // namespace bgzf_bench

int main(int argc, char** argv) {
    using namespace bgzf_bench;
    if (argc >= 5 && strcmp(argv[1], "compress") == 0)
        return compress(argv[2], argv[3], atoi(argv[4]), argc > 5 ? argv[5] : "");
    if (argc == 4 && strcmp(argv[1], "decompress") == 0) return decompress(argv[2], argv[3]);
    fprintf(stderr, "usage: %s compress IN OUT THREADS [LEVEL] | decompress IN OUT\n", argv[0]);
    return 2;
}
