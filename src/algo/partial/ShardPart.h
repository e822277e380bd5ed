#pragma once
// One shard's part of an output: the file an engine creates at the start of
// a shard and fills, that travels to the merging thread in the shard's
// Result, and that accumulate joins to the output in shard order.
//
// Lifecycle: created in Engine::start with a name of its own
// (Algo::Engine::createTempfile: in the run's temporary directory, or beside
// the output) -> filled by the engine, through the stream handed out at
// creation or a writer opened on path() -> moved into the Result at stop ->
// joined in accumulate: appendTo; or a writer's own append, then remove (or
// release, when that writer removes the file itself). A part still held when
// its holder goes is removed: an engine that fails mid-shard, a run that ends
// early, a result dropped without being joined.
//
// Threads: a part belongs to one thread at a time (the engine's, then the
// merging thread's); moving it hands it over.
#include <cstdio>
#include <string>

#include "algo/Algo.h"

class VcfSorter;

class ShardPart {
public:
    ShardPart() = default;
    // Creates the current shard's part of output `output` for a writer that
    // opens it by path() (and may create it anew there); `slen` as in
    // Algo::Engine::tempfile, whose exceptions it throws.
    ShardPart(const Algo::Engine& engine, const std::string& output, int slen);
    // Creates the part and opens it for writing as `stream`, which the
    // caller closes (with closeWritten). A part that cannot be created or
    // opened throws std::runtime_error: `refusal`, the part's path (the name
    // tried), ", " and the system's text; nothing is left behind.
    static ShardPart withStream(const Algo::Engine& engine, const std::string& output, int slen,
                                const std::string& refusal, FILE*& stream);
    ~ShardPart();
    ShardPart(ShardPart&& other) noexcept;
    // Removes the part this one held before taking over `other`'s.
    ShardPart& operator=(ShardPart&& other) noexcept;
    ShardPart(const ShardPart&) = delete;
    ShardPart& operator=(const ShardPart&) = delete;

    // True when no part is held: never created, joined, removed or released.
    bool empty() const { return path_.empty(); }
    const std::string& path() const { return path_; }

    // The part opened for reading from its start, for the caller to close.
    // Throws std::invalid_argument "NAME: cannot open file PART, REASON" with
    // `algoName`.
    FILE* openForReading(const std::string& algoName) const;
    // Appends the whole part to `out` (flushed first; the bytes go behind
    // its descriptor's offset) and removes it. A failure throws and keeps
    // the part for the destructor: the open as openForReading; else
    // std::runtime_error "NAME: Failed to read file PART: REASON\n" or
    // "NAME: Failed to write to file OUTPUT: REASON\n" with `outputPath`.
    void appendTo(FILE* out, const std::string& algoName, const std::string& outputPath);
    // Hands every line of the part to `sorter` and removes it. Throws as
    // openForReading, or std::runtime_error "NAME: cannot read file PART,
    // REASON" when reading stopped short (lines would be lost).
    void addTo(VcfSorter& sorter, const std::string& algoName);
    // Removes the file now: the part has been joined, or is given up.
    void remove();
    // Forgets the part and leaves its file alone: the writer that joined it
    // has removed it already.
    void release();

private:
    std::string path_;
};
