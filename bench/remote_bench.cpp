// Driver for bench/remote_bench.sh: reads one URL to its end through
// openIOHandle (one ranged GET per buffer) and prints the byte count.
//   remote_bench URL [BUFSIZE]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "readdata/iohandle/IOHandle.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: remote_bench URL [BUFSIZE]\n");
        return 2;
    }
    std::unique_ptr<IOHandle> h(openIOHandle(argv[1], "r"));
    if (!h) {
        perror(argv[1]);
        return 1;
    }
    if (argc > 2 && h->set_bufsize(strtoul(argv[2], nullptr, 10)) < 0) return 1;
    std::vector<char> chunk(1 << 20);
    long total = 0;
    for (;;) {
        ssize_t got = h->read(chunk.data(), chunk.size());
        if (got < 0) {
            fprintf(stderr, "read failed: %s\n", h->strerror());
            return 1;
        }
        if (got == 0) break;
        total += got;
    }
    printf("%ld\n", total);
    return h->close() == 0 ? 0 : 1;
}
