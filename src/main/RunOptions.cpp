/*
 * Sets the thread count to the online processors by default, caps what may be asked for at a
 * multiple of them, and turns memory sizes with a unit suffix into bytes.
 */
#include "main/RunOptions.h"

#include <sys/sysinfo.h>

#include <string>

#include "base/StringUtils.h"
#include "readdata/ReadFilter.h"
#include "readdata/bamimpl/BAMHandle.h"

int progressLevel = 1;

RunOptions::RunOptions() : threadCount(get_nprocs()) {}
RunOptions::~RunOptions() = default;

int maxThreadCount() { return kThreadsPerCore * get_nprocs(); }

bool parseMemorySize(const char* text, int64_t& out) {
    std::string number = text ? text : "";
    long long unit = 1;
    switch (number.empty() ? '\0' : number.back()) {
        case 'k':
        case 'K':
            unit = 1024LL;
            break;
        case 'm':
        case 'M':
            unit = 1048576LL;
            break;
        case 'g':
        case 'G':
            unit = 1073741824LL;
            break;
        default:
            break;
    }
    // The suffix goes before the digits are read: "4k" leaves "4" and gives 4096. On failure out
    // keeps its old value.
    if (unit != 1) number.pop_back();
    long long value = 0;
    if (readDecimalInteger(number.c_str(), value) != 0 || value < 0) return false;
    if (__builtin_mul_overflow(value, unit, &value)) return false;
    out = value;
    return true;
}
