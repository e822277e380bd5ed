#pragma once
// The input of the k-mer assemblers: the reference haplotype of a region, the
// haplotypes of the given alleles and the usable runs of bases of every read
// clip, each entry with the weight it adds to every graph step it makes.
//
// The list copies no bases. Its entries point into the reference haplotype,
// the given-allele haplotypes and the reads, which must stay alive and
// unchanged until the list is deleted.
#include <cstdint>
#include <utility>
#include <vector>

class Read;

namespace GRAPH {

// The sample text of the reference and given-allele entries. Entries are
// grouped by the pointer value of their sample, so these entries share one
// group however many reads name a sample with the same text.
extern const char* const kUnnamedSample;

struct ReadSequence {
    const char* sample = nullptr;  // compared by pointer, not by text
    const char* name = nullptr;    // "ref", "activeAllele" or the read's name
    const uint8_t* bases = nullptr;
    int32_t start = 0;  // first used offset in `bases`
    int32_t stop = 0;   // exclusive
    int32_t count = 0;  // weight of every k-mer step: 1, or 1000 for given alleles
    bool isRef = false;
};

// Where a k-mer occurs: a sequence entry and the offset in its bases where
// the k-mer begins.
using KmerOccurrence = std::pair<const ReadSequence*, int32_t>;

struct ReadSequenceList {
    int32_t minLength = 0;      // shorter read runs are left out
    int8_t minBaseQuality = 0;  // compared with qualities read as signed bytes
    int32_t maxLength = 0;      // longest read run added
    int64_t totalLength = 0;    // bases of all read runs added
    int32_t readSequenceCount = 0;
    // The reference first, then the given alleles in order, then the read
    // runs in the order of their clips.
    std::vector<ReadSequence> sequences;

    // Appends one entry as given; the statistics are left alone.
    void appendEntry(const char* name, const char* sample, const uint8_t* bases, int32_t start, int32_t stop,
                     int32_t count, bool isRef);
    // Appends every maximal run of usable bases of the read in [from, to)
    // that is at least minLength long. A base is usable when it is not 'N'
    // and its quality, read as a signed byte, is at least minBaseQuality.
    // `quals` is indexed by read position like the bases. An entry points at
    // the read's bases + from, its start and stop relative to that.
    void addRead(const Read& read, int32_t from, int32_t to, const uint8_t* quals);
};

// The sample-name text of the read's input sample (null without one); reads
// of one sample share the pointer.
const char* readSampleName(const Read& read);

}  // namespace GRAPH
