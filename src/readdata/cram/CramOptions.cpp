/*
 * Defines the keys that CRAM read and write options may hold, prints their usage and checks write
 * options before output starts. cramOptionKeys builds both tables at its first call, and the rest
 * goes through it: the usage printers format a table, and checkCramWriteOptions parses against the
 * write table. The tables in turn hold pointers to those printers, for use when a key is unknown.
 * Limits on a single key stand in the tables, while the limit on two keys multiplied is applied in
 * checkCramWriteOptions.
 */
#include "readdata/cram/CramOptions.h"

#include <stdexcept>
#include <vector>

#include "base/ErrorMessage.h"
#include "base/Printer.h"

namespace {

// Names the write table and also opens the messages checkCramWriteOptions builds itself, so both
// kinds of refusal carry the same set name.
const char kWriteSet[] = "cram_write_options";

void printReadUsage(FILE* out) { printCramOptionsUsage(out, false); }
void printWriteUsage(FILE* out) { printCramOptionsUsage(out, true); }

OptionKeySet::Wording cramWording(bool write) {
    OptionKeySet::Wording words;
    words.unknownKey = OptionKeySet::Wording::JOINED;
    words.badWord = OptionKeySet::Wording::INVALID_THEN_ACCEPTED;
    words.numbersAsWords = true;
    // Only the address is stored. Calling the printer here would re-enter cramOptionKeys while its
    // static tables are still being built.
    words.usageOnUnknownKey = write ? printWriteUsage : printReadUsage;
    return words;
}

// Slices and containers hold a record slot for each read they may take,
// allocated up front, so their sizes are kept where a container fits in
// memory many times over.
constexpr long long kMaxRecordsPerContainer = 1000000;
// What the CRAM file handle sets when the option is not given.
constexpr long long kDefaultSlicesPerContainer = 10, kDefaultReadsPerSlice = 10000;

}  // namespace

const OptionKeySet& cramOptionKeys(bool write) {
    // Words and limits are typed again in the accepting and help texts, so a new version or a
    // changed range must be edited in each. The defaults shown for reads_per_slice and
    // slices_per_container must also match kDefaultReadsPerSlice and kDefaultSlicesPerContainer,
    // which the product check uses.
    static const OptionKeySet writeKeys =
        OptionKeySet(kWriteSet)
            .word("version", {"1.0", "2.0", "2.1", "3.0"})
            .accepting("the writers make 1.0, 2.0, 2.1 and 3.0")
            .help("1.0, 2.0, 2.1 or 3.0 (default: 2.1)")
            .word("compressor", {"gzip", "bzip2", "lzma", "rans"})
            .items("+")
            .accepting("the compressors are gzip, bzip2, lzma and rans")
            .help("gzip, bzip2, lzma, rans, joined by '+'; rans is always on at 3.0 (default: gzip)")
            .integer("compression_level", OptionRange::between(0, 9))
            .ifEmpty("1")
            .help("0 to 9 (default: 5)")
            .integer("reads_per_slice", OptionRange::between(1, 1000000))
            .ifEmpty("1")
            .help("1 to 1000000 (default: 10000)")
            .integer("slices_per_container", OptionRange::between(1, 1000))
            .ifEmpty("1")
            .help("1 to 1000, at most 1000000 reads a container (default: 10)")
            // Read by the writers themselves, as a number, before the codec
            // sees the rest: no bare key.
            .integer("bases_per_container", OptionRange::between(1, 10485760))
            .help("bases after which a container is cut, 1 to 10485760 (default: 10485760)")
            .integer("multi_ref_per_slice", OptionRange::between(-1, 1))
            .ifEmpty("1")
            .help("-1 automatic, 0 off, 1 on (default: -1)")
            .integer("embed_ref", OptionRange::between(0, 1))
            .ifEmpty("1")
            .help("1: each slice carries its reference bases (default: 0)")
            .integer("no_ref", OptionRange::between(0, 1))
            .ifEmpty("1")
            .help("1: bases stored without a reference, so a reader needs none (default: 0)")
            .text("prefix")
            .help("the prefix of read names a reader makes up (default: the output's file name)")
            .integer("verbose", OptionRange::between(0, 9))
            .ifEmpty("1")
            .help("0 to 9: the codec's notes on standard error (default: 0)")
            .text("output_index_file")
            .writesFile()
            .help("the one index to write, instead of both .crai and .bai beside the output (default: both)")
            .integer("bam_compression", OptionRange::between(0, 9))
            .ifEmpty("1")
            .wording(cramWording(true));
    // Each key here has an ifEmpty of 1, so a bare ignore_md5 turns that option on; decode_md is
    // on by default and takes an explicit 0 to turn off.
    static const OptionKeySet readKeys =
        OptionKeySet("cram_read_options")
            .integer("decode_md", OptionRange::between(0, 1))
            .ifEmpty("1")
            .help("1: MD and NM rebuilt from the reference where the file dropped them (default: 1)")
            .integer("ignore_md5", OptionRange::between(0, 1))
            .ifEmpty("1")
            .help("1: a slice whose reference digest differs is read all the same (default: 0)")
            .integer("ignore_crc32", OptionRange::between(0, 1))
            .ifEmpty("1")
            .help("1: block and container checksums of CRAM 3.x not checked (default: 0)")
            .integer("verbose", OptionRange::between(0, 9))
            .ifEmpty("1")
            .help("1: the codec's notes on standard error (default: 0)")
            .integer("bam_compression", OptionRange::between(0, 9))
            .ifEmpty("1")
            .wording(cramWording(false));
    return write ? writeKeys : readKeys;
}

void printCramOptionsUsage(FILE* out, bool write) {
    fprintf(out, "supported cram %s options as key/value pairs, separated by \",\":\n", write ? "write" : "read");
    cramOptionKeys(write).printHelp(out, 21);
    // Printed for the read set alone, because checkCramWriteOptions refuses a known write key
    // whose value is empty.
    if (!write) fprintf(out, "a key given without a value means 1\n");
}

void printCramReadOptionsHelp(int, char**) { printCramOptionsUsage(messageFile(), false); }

void printCramWriteOptionsHelp(int, char**) { printCramOptionsUsage(messageFile(), true); }

void checkCramWriteOptions(const std::map<std::string, std::string>& options) {
    const OptionKeySet& keys = cramOptionKeys(true);
    // Must come before keys.read, since the ifEmpty values in the table would let a bare key such
    // as verbose through as 1. Keys the table does not know are skipped here and left for
    // keys.read to refuse.
    for (const auto& [key, value] : options)
        if (keys.find(key) && value.empty())
            throw std::invalid_argument(errorMessage("%s: %s has no value\n", kWriteSet, key.c_str()));
    std::vector<std::string> refusals;
    const OptionKeyValues values = keys.read(options, refusals);
    if (!refusals.empty()) throw std::invalid_argument(joinedRefusals(refusals));
    // A key left out counts with its default, so one key alone can break the limit:
    // reads_per_slice=200000 with the default 10 slices gives 2000000 and is refused, while
    // slices_per_container=100 with the default 10000 reads gives exactly 1000000 and passes.
    long long records[2] = {kDefaultReadsPerSlice, kDefaultSlicesPerContainer};
    if (const OptionKeyValue* v = values.find("reads_per_slice")) records[0] = v->integer();
    if (const OptionKeyValue* v = values.find("slices_per_container")) records[1] = v->integer();
    // The ranges already checked cap the product at 1000000 * 1000 = 1000000000, so it cannot
    // overflow.
    if (records[0] * records[1] > kMaxRecordsPerContainer)
        throw std::invalid_argument(
            errorMessage("%s: reads_per_slice %lld times slices_per_container %lld is above %lld records a container\n",
                         kWriteSet, records[0], records[1], kMaxRecordsPerContainer));
}
