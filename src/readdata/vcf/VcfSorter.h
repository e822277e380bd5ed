#pragma once
// VcfSorter: sorts tab-separated text lines that arrive in any order (VCF
// records, or any line whose first field is a contig name and whose second
// field is a position) into one output file with a header and an index.
//
// Record order: the contig's index in the sorter's contig list, then the
// position (second field, decimal), then the whole line text compared as
// unsigned bytes. Lines of contigs outside the list, lines without a tab and
// lines starting with '#' are dropped.
//
// Lines are spilled into chunk files of at most `linesPerChunk` lines, grouped
// in buckets of consecutive contigs. At finish every bucket sorts its chunks
// in memory, merges them into a part in the output's format (with a contig
// index per contig), and the parts are appended to the output in bucket
// order; with a pool the buckets are sorted in parallel while earlier parts
// are being appended, and each bucket's BGZF blocks are compressed as pool
// tasks (few contigs make few buckets).
//
//     VcfSorter s("Algo", &contigs, "out.vcf.gz", 1000000, 256);
//     s.pool = pool; s.tmpDir = dir;      (optional, before the first add)
//     s.setHeader(header);                (optional; default: contig lines)
//     s.add(fp) / s.add(path) ...;        (one thread)
//     s.close();                          (writes the output and its index)
//
// The output is indexed as VCF whatever its name (a ".gz" name gets a .tbi
// with the VCF columns, "score.txt.gz" too; other names a .idx).
//
// Every temporary file is created exclusively with mode 0600. With an empty
// tmpDir the files are named after the output ("out.vcf.gz_tmp_3_0"); when
// such a name is already taken (a leftover of a run that was killed), a fresh
// unique name is chosen instead.
//
// VCF_MAX_LEN (bytes, "16k", "2M", ...; 1 MiB when unset or invalid) bounds
// the length of one line and sizes the line buffers.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "readdata/Contig.h"

class VCFHeader;
class VCFWriter;
class thread_coop;

class VcfSorter {
public:
    // Contig name -> index in a contig list (the first of a repeated name
    // wins), over owned copies of the names.
    class ContigMap {
    public:
        explicit ContigMap(const std::vector<Contig>& list);
        ContigMap(const ContigMap&) = delete;
        ContigMap& operator=(const ContigMap&) = delete;
        // -1 when the name is not in the list.
        int find(std::string_view contig) const {
            auto it = map_.find(contig);
            return it == map_.end() ? -1 : it->second;
        }
        const std::vector<std::string>& names() const { return names_; }

    private:
        std::vector<std::string> names_;
        std::unordered_map<std::string_view, int> map_;
    };

    struct ChunkFile {
        FILE* fp = nullptr;  // null when closed
        std::string path;
        int count = 0;  // lines written
    };

    // `contigs` is not owned and must outlive the sorter. `bucketCount`
    // contigs groups (256 for every owner); fewer contigs leave the last
    // buckets empty.
    VcfSorter(const std::string& name, const std::vector<Contig>* contigs, const std::string& outPath,
              int linesPerChunk, int bucketCount = 256);
    // Finishes unless that already ran (a failure is dropped) and removes any
    // temporary file left.
    virtual ~VcfSorter();
    VcfSorter(const VcfSorter&) = delete;
    VcfSorter& operator=(const VcfSorter&) = delete;

    // Replaces the header written at finish.
    virtual void setHeader(const VCFHeader& header);
    // Reads the stream to its end and spills every usable line.
    virtual void add(FILE* fp);
    virtual void add(const char* path);
    // Writes the output and its index; runs once. Throws std::runtime_error
    // (std::invalid_argument when a chunk cannot be opened); with a pool, a
    // failing bucket is rethrown once every bucket task has ended.
    virtual void finish();
    // finish unless it already ran, then drops the header.
    virtual void close();
    // For an owner whose run failed: removes the chunk files and makes
    // finish (and the destructor) write nothing, so no output made of part
    // of the lines is left to pass as a finished one.
    void discard();

    // K-way merge of coordinate-sorted files (plain or BGZF) into an indexed
    // output; `header` null: the header of the first input. An input out of
    // record order fails with a message naming it.
    static void mergeVcfFiles(const std::string& name, const std::vector<Contig>* contigs,
                              const std::vector<std::string>& inputs, const std::string& outPath,
                              const VCFHeader* header);
    // Sorts whole files: a sorter with 1000000 lines per chunk and 256
    // buckets, the given header or the first input's.
    static void sortVcfFiles(const std::string& name, const std::vector<Contig>* contigs,
                             const std::vector<std::string>& inputs, const std::string& outPath,
                             const std::string& tmpDir, const VCFHeader* header, thread_coop* pool);

    std::string name;                    // first word of every message
    const std::vector<Contig>* contigs;  // not owned
    std::string outPath;
    std::vector<std::vector<ChunkFile>> buckets;
    std::vector<int> bucketOf;  // contig index -> bucket
    int linesPerChunk;
    std::unique_ptr<VCFHeader> header;  // null: default header
    int nextBucket = 0;                 // buckets appended to the output
    thread_coop* pool = nullptr;        // runs the bucket tasks; null: the caller does
    std::string tmpDir;                 // empty: temporary files beside the output
    ContigMap contigMap;

private:
    struct BucketOutput;

    void mergeBucket(int bucket, VCFWriter* output, BucketOutput& out);
    void sortChunk(ChunkFile& chunk);
    void appendBucket(VCFWriter* output, BucketOutput& out);
    void removeChunks(int bucket);

    bool finished_ = false;
    std::string line_;  // add's line buffer
};

// Reads the header lines of a VCF file (plain or BGZF) into `header`.
void readVcfHeader(const char* path, VCFHeader& header);

// A byte count as readByteCount (base/EnvNumber.h) reads one: a decimal
// number optionally followed by K, M or G (either case); null, non-positive
// or malformed text, or a value beyond 2^31 - 1, gives 1 MiB.
int parseByteSize(const char* text);

// VCF_MAX_LEN, read once at the first use; a bad value gives 1 MiB with a
// warning naming the variable.
int vcfMaxLen();
