#include "readdata/cram/CramOptions.h"

#include <cerrno>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "base/ErrorMessage.h"
#include "base/StringUtils.h"

static const CramOptionKey kWriteKeys[] = {
    {"verbose", CramOptionKey::kInteger},
    {"prefix", CramOptionKey::kText},
    {"reads_per_slice", CramOptionKey::kInteger},
    {"slices_per_container", CramOptionKey::kInteger},
    {"bases_per_container", CramOptionKey::kInteger},
    {"embed_ref", CramOptionKey::kInteger},
    {"no_ref", CramOptionKey::kInteger},
    {"compressor", CramOptionKey::kCompressor},
    {"version", CramOptionKey::kText},
    {"multi_ref_per_slice", CramOptionKey::kInteger},
    {"compression_level", CramOptionKey::kInteger},
    {nullptr, CramOptionKey::kInteger},
};

static const CramOptionKey kReadKeys[] = {
    {"verbose", CramOptionKey::kInteger},    {"decode_md", CramOptionKey::kInteger},
    {"ignore_md5", CramOptionKey::kInteger}, {"ignore_crc32", CramOptionKey::kInteger},
    {nullptr, CramOptionKey::kInteger},
};

const CramOptionKey* cramOptionKeys(bool write) { return write ? kWriteKeys : kReadKeys; }

namespace {

// One help row a key, in the order shown: every key the set accepts (the
// keys above, and output_index_file, which the CRAM file kind takes itself).
struct CramOptionHelp {
    const char* key;
    const char* text;
};

const CramOptionHelp kWriteHelp[] = {
    {"version", "1.0, 2.0, 2.1 or 3.0 (default: 2.1)"},
    {"compressor", "gzip, bzip2, lzma, rans, joined by '+'; rans is always on at 3.0 (default: gzip)"},
    {"compression_level", "0 to 9 (default: 5)"},
    {"reads_per_slice", "1 to 1000000 (default: 10000)"},
    {"slices_per_container", "1 to 1000, at most 1000000 reads a container (default: 10)"},
    {"bases_per_container", "bases after which a container is cut, 1 to 10485760 (default: 10485760)"},
    {"multi_ref_per_slice", "-1 automatic, 0 off, 1 on (default: -1)"},
    {"embed_ref", "1: each slice carries its reference bases (default: 0)"},
    {"no_ref", "1: bases stored without a reference, so a reader needs none (default: 0)"},
    {"prefix", "the prefix of read names a reader makes up (default: the output's file name)"},
    {"verbose", "0 to 9: the codec's notes on standard error (default: 0)"},
    {"output_index_file", "the one index to write, instead of both .crai and .bai beside the output (default: both)"},
};

const CramOptionHelp kReadHelp[] = {
    {"decode_md", "1: MD and NM rebuilt from the reference where the file dropped them (default: 1)"},
    {"ignore_md5", "1: a slice whose reference digest differs is read all the same (default: 0)"},
    {"ignore_crc32", "1: block and container checksums of CRAM 3.x not checked (default: 0)"},
    {"verbose", "1: the codec's notes on standard error (default: 0)"},
};

}  // namespace

void printCramOptionsUsage(FILE* out, bool write) {
    fprintf(out, "supported cram %s options as key/value pairs, separated by \",\":\n", write ? "write" : "read");
    for (const CramOptionHelp& h :
         write ? std::span<const CramOptionHelp>(kWriteHelp) : std::span<const CramOptionHelp>(kReadHelp))
        fprintf(out, "  %-21s %s\n", (std::string(h.key) + ":").c_str(), h.text);
    if (!write) fprintf(out, "a key given without a value means 1\n");
}

void printCramReadOptionsHelp(int, char**) { printCramOptionsUsage(stderr, false); }

void printCramWriteOptionsHelp(int, char**) { printCramOptionsUsage(stderr, true); }

namespace {

const char kWriteSet[] = "cram_write_options";

struct Range {
    const char* key;
    long long min, max;
};

// The bounds of the integer keys. Slices and containers hold a record slot
// for each read they may take, allocated up front, so their sizes are kept
// where a container fits in memory many times over.
const Range kWriteRanges[] = {
    {"verbose", 0, 9},
    {"reads_per_slice", 1, 1000000},
    {"slices_per_container", 1, 1000},
    {"bases_per_container", 1, 10485760},
    {"embed_ref", 0, 1},
    {"no_ref", 0, 1},
    {"multi_ref_per_slice", -1, 1},
    {"compression_level", 0, 9},
};

constexpr long long kMaxRecordsPerContainer = 1000000;
// What the CRAM file handle sets when the option is not given.
constexpr long long kDefaultSlicesPerContainer = 10, kDefaultReadsPerSlice = 10000;

[[noreturn]] void invalid(const std::string& key, const std::string& value, const std::string& why) {
    throw std::invalid_argument(
        errorMessage("%s: Invalid %s value %s: %s\n", kWriteSet, key.c_str(), value.c_str(), why.c_str()));
}

long long wholeNumber(const std::string& key, const std::string& value, long long min, long long max) {
    const std::string why = "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    long long v = 0;
    if (readDecimalInteger(value.c_str(), v) != 0 || v < min || v > max) invalid(key, value, why);
    return v;
}

}  // namespace

void checkCramWriteOptions(const std::map<std::string, std::string>& options) {
    for (const auto& [key, value] : options) {
        bool known = key == "output_index_file";
        for (const CramOptionKey* k = kWriteKeys; k->key; ++k) known |= key == k->key;
        if (known && value.empty())
            throw std::invalid_argument(errorMessage("%s: %s has no value\n", kWriteSet, key.c_str()));
    }
    long long records[2] = {kDefaultReadsPerSlice, kDefaultSlicesPerContainer};
    for (const Range& r : kWriteRanges) {
        auto it = options.find(r.key);
        if (it == options.end()) continue;
        const long long v = wholeNumber(it->first, it->second, r.min, r.max);
        if (it->first == "reads_per_slice") records[0] = v;
        if (it->first == "slices_per_container") records[1] = v;
    }
    if (records[0] * records[1] > kMaxRecordsPerContainer)
        throw std::invalid_argument(
            errorMessage("%s: reads_per_slice %lld times slices_per_container %lld is above %lld records a container\n",
                         kWriteSet, records[0], records[1], kMaxRecordsPerContainer));
    if (auto it = options.find("version"); it != options.end()) {
        bool made = false;
        for (const char* v : {"1.0", "2.0", "2.1", "3.0"}) made |= it->second == v;
        if (!made) invalid("version", it->second, "the writers make 1.0, 2.0, 2.1 and 3.0");
    }
    if (auto it = options.find("compressor"); it != options.end()) {
        std::vector<std::string> words;
        splitString(it->second.c_str(), "+", words);
        for (const std::string& w : words)
            if (w != "gzip" && w != "bzip2" && w != "lzma" && w != "rans")
                invalid("compressor", w, "the compressors are gzip, bzip2, lzma and rans");
    }
}
