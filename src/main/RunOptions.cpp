#include "main/RunOptions.h"

#include <sys/sysinfo.h>

#include <cerrno>
#include <cstdlib>

#include "readdata/ReadFilter.h"
#include "readdata/bamimpl/BAMHandle.h"

int progressLevel = 1;

RunOptions::RunOptions() = default;
RunOptions::~RunOptions() = default;

const OptionSpec kRunOptionSpecs[] = {
    {"reference", 1, 'r', "Reference file (FASTA)"},
    {"input", 1, 'i', "Read sequence input file (BAM/CRAM)"},
    {"phred_mend", 1, 'q', "Base quality calibration table"},
    {"thread_count", 1, 't', "Number of threads"},
    {"interval", 1, 0, "Interval string or file (BED/Picard)"},
    {"interval_padding", 1, 0, "Amount to pad all intervals"},
    {"skip_no_coor", 0, 0, "Skip unmapped reads"},
    {"passthru", 0, 0, nullptr},
    {"scheduler_capacity", 1, 0, nullptr},
    {"traverse_group_ref_len", 1, 0, nullptr},
    {"traverse_group_chr_num", 1, 0, nullptr},
    {"inter_traverse_group_steal_policy", 1, 0, nullptr},
    {"intra_traverse_group_steal_policy", 1, 0, nullptr},
    {"scheduler_memory_capacity", 1, 0, nullptr},
    {"shard", 1, 0, nullptr},
    {"traverse_param", 1, 0, nullptr},
    {"temp_dir", 1, 0, "Directory for temporary files"},
    {"progress", 1, 0, nullptr},
    {"cram_read_options", 1, 0, "CRAM read options"},
    {"version", 0, 0, "Display version string"},
    {"help", 0, 'h', "Display help information"},
    {"query_error_format", 0, 0, nullptr},
    {"read_filter", 1, 0, "Read filter name and params"},
    {"replace_rg", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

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
