#include "readdata/cram/CramOptions.h"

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

void printCramOptionsUsage(FILE* out, bool write) {
    fprintf(out, "supported cram %s options as key/value pairs, separated by \",\":\n", write ? "write" : "read");
    if (write)
        fprintf(out, "  compressors: gzip, bzip2, lzma, rans (default: gzip)\n");
    else
        fprintf(out, "  decode_md:   1/0 (default: 1)\n");
}

void printCramReadOptionsHelp(int, char**) { printCramOptionsUsage(stderr, false); }

void printCramWriteOptionsHelp(int, char**) { printCramOptionsUsage(stderr, true); }
