#include "main/RunOptions.h"

#include <sys/sysinfo.h>

#include <cerrno>
#include <cstdlib>

#include "readdata/ReadFilter.h"
#include "readdata/bamimpl/BAMHandle.h"

int progressLevel = 1;

RunOptions::RunOptions() : threadCount(get_nprocs()) {}
RunOptions::~RunOptions() = default;

int maxThreadCount() { return kThreadsPerCore * get_nprocs(); }

bool parseMemorySize(const char* text, int64_t& out) {
    char* end = nullptr;
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (end == text || errno == ERANGE) return false;
    long long unit = 1;
    switch (*end) {
        case '\0':
            break;
        case 'k':
        case 'K':
            unit = 1024LL;
            ++end;
            break;
        case 'm':
        case 'M':
            unit = 1048576LL;
            ++end;
            break;
        case 'g':
        case 'G':
            unit = 1073741824LL;
            ++end;
            break;
        default:
            return false;
    }
    if (*end != '\0') return false;
    if (__builtin_mul_overflow(value, unit, &value)) return false;
    out = value;
    return true;
}
