#pragma once
// The reference-piece cache through which the CRAM codec reads reference
// bases: one per FastaReference object, shared by every CRAM handle given
// that object (the registry), dropped when that object is destroyed (its
// release hook calls CramRef::remove), so every handle using it must be gone
// by then. Pieces are read from the FASTA in runs of at least
// cram_ref_cache_len_min bases, handed out as addresses into the cached
// piece (no copy) and counted until released; pieces nobody uses are freed
// on the next miss once more than cram_ref_cache_size pieces or more than
// cram_ref_cache_total_len_max bases are cached (by default: any).
//
// Thread rules: a CramRef may serve several codec files on several threads;
// its mutex guards the pieces and the read counters, the get counters are
// atomic. Its clones (for threads that want a private FASTA handle) are
// not registered and own their FastaReference copy.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "readdata/cram/container/cram_file.h"

class FastaReference;

class CramRef : public cram_ref_source {
public:
    // The settings, read from the environment at the first call (decimal and
    // whole; an unset variable keeps the default, a bad one throws naming
    // it).
    struct Settings {
        long cacheSize = 16;   // cram_ref_cache_size: most pieces
        long lenMin = 16384;   // cram_ref_cache_len_min: fewest bases per FASTA read
        long totalLenMax = 0;  // cram_ref_cache_total_len_max: most bases before unused pieces go
        long dumpStat = 0;     // cram_dumpstat: print the statistics at exit
    };
    static Settings& settings();

    // The registered CramRef of the reference, made on first use.
    static CramRef* forReference(FastaReference* ref);
    // Destroys and unregisters the CramRef of the reference, if any.
    static void remove(FastaReference* ref);
    // The "CramRef stat:" lines of every reference path whose CramRef was
    // destroyed (runs at exit when cram_dumpstat is set).
    static void printStats();

    // Not owning `ref` (null: every get throws).
    explicit CramRef(FastaReference* ref, bool ownsReference = false);
    CramRef(const CramRef&) = delete;
    CramRef& operator=(const CramRef&) = delete;
    ~CramRef() override;

    // The address of the base at `begin` (0-based) of [begin, end) of the
    // contig, or null when the FASTA gives nothing there. `delivered` (when
    // not null) gets how many bases the piece holds from `begin` on. Throws
    // std::runtime_error for a missing reference or an unknown contig.
    char* get(const char* name, int64_t begin, int64_t end, int64_t* delivered = nullptr);
    // Hands back one use of an address from get (null: nothing). Throws for
    // an address with no use left.
    void release(char* addr) override;

    char* fetch(const char* name, int64_t begin, int64_t end, int64_t* delivered) override {
        return get(name, begin, end, delivered);
    }
    cram_ref_source* clone() override;
    const char* path() const override;

    struct Counts {
        int64_t gets = 0, getsLength = 0, reads = 0, readsLength = 0, purges = 0;
        int64_t pieces = 0, cachedLength = 0;
    };
    Counts counts();

private:
    struct Piece {
        bool whole;
        int contig;
        int useCount;
        int64_t begin, end;
        std::unique_ptr<char[]> bases;
    };
    using Key = std::tuple<int, int64_t, int64_t>;

    void purge();  // with mutex_ held

    std::atomic<int64_t> gets_{0};
    std::atomic<int64_t> getsLength_{0};
    int64_t reads_ = 0;
    int64_t readsLength_ = 0;
    int64_t purges_ = 0;
    std::map<Key, Piece> pieces_;
    std::multimap<const char*, Piece*> served_;
    FastaReference* reference_;
    bool ownsReference_;
    int64_t cachedLength_ = 0;
    std::mutex mutex_;
};

// The bridge function the codec's file layer calls (1-based start,
// inclusive end); throws "CramRef: missing reference" without a cache.
char* cramref_fetch(CramRef* ref, const char* name, int64_t start, int64_t end);
