#include "readdata/cram/CramDetect.h"

#include <cstring>
#include <memory>

#include "readdata/iohandle/IOHandle.h"

bool isCramFile(const char* path) {
    std::unique_ptr<IOHandle> in(openIOHandle(path, "r"));
    if (!in) return false;
    char def[26];
    size_t got = 0;
    while (got < sizeof def) {
        ssize_t n = in->read(def + got, sizeof def - got);
        if (n <= 0) break;
        got += size_t(n);
    }
    in->close();
    return got == sizeof def && std::memcmp(def, "CRAM", 4) == 0;
}
