#include "readdata/cram/CramDetect.h"

#include <cstring>
#include <exception>

#include "readdata/cram/container/ioh.h"

bool isCramFile(const char* path) {
    IOHandle* in = nullptr;
    try {
        in = ioh_open(path, "r");
    } catch (const std::exception&) {
        return false;  // not a CRAM: the reader of the other kind says why
    }
    if (!in) return false;
    char def[26];
    const size_t got = ioh_read(def, 1, sizeof def, in);
    ioh_close(in);
    return got == sizeof def && std::memcmp(def, "CRAM", 4) == 0;
}
