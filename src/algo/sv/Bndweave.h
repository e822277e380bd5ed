#pragma once
// "Bndweave": mates the single breakends of a germline assembly caller's VCF
// into breakend pairs.
//
//     olvex -r ref.fa --algo Bndweave --vcf calls.vcf.gz out.vcf.gz
//
// A single breakend is an ALT allele that begins or ends with '.'; its INFO
// BNDHAP value ("sequence|cigar") is the assembled haplotype beyond the
// junction. Two breakends are mates when their haplotypes pair up as
// reverse complements over at least min_match bases; each breakend keeps
// at most one mate, the best overlap first. The output is the input again
// with every mated allele in bracket notation and the INFO keys CIPOS and
// BNDOVL on the records that gained a mate.
//
// Lifecycle: construction parses the options; the traversal runs engines
// that only release reads; `close` does everything: load, solve (the pair
// search in pool tasks of chunk_size breakends), save. The output exists
// only once save begins, and a failed save removes it with its index.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/Algo.h"

class Bndweave : public Algo {
public:
    class Engine;

    struct Adjacency;

    // One single breakend; the map key is (contig, pos, end, allele_index).
    struct Breakend {
        std::string contig;
        uint32_t contigLength = 0;  // of `contig` in the reference
        uint32_t pos = 0;           // 0-based start of the record
        uint32_t end = 0;           // exclusive end of the record
        std::string allele;
        // The inserted bases and the haplotype part of BNDHAP, oriented so
        // that the inserted bases come first seen from the junction.
        std::string hap;
        std::string cigar;  // SAM cigar of the BNDHAP value, empty without '|'
        int allele_index = 0;
        int dir = 0;  // 0: allele begins with '.', 1: it ends with '.'
        int dp = -1;
        int support = -1;  // -1 plus this allele's AD in every sample
        double mq = -1.0;

        // Bases of the allele between the '.' and the reference base.
        int ins() const { return static_cast<int>(allele.size()) - 2; }
        // The reference offset of haplotype offset `a`, walking the cigar
        // from the junction's side (negative for dir 1).
        int refOffset(int a) const;
        bool operator<(const Breakend& o) const;
    };

    struct Adjacency {
        int overlap = 0;  // haplotype bases that pair up
        int offset = 0;   // bases of the pairing beyond both insertions
        int cipos1 = 0;   // reference offsets of the pairing on each side
        int cipos2 = 0;
        const Breakend* b1 = nullptr;  // b1 precedes or equals b2 in map order
        const Breakend* b2 = nullptr;
    };

    using BreakendMap = std::map<Breakend, Adjacency*>;

    Bndweave(AlgoContext* ctx, int argc, char** argv);
    ~Bndweave() override;

    void open() override;
    // load, solve, save.
    void close() override;
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;

    // Fills the breakend map from the --vcf file.
    void load();
    // Fills and sorts the adjacency list, prints it with --dump_matches and
    // mates the breakends greedily, best overlap first.
    void solve();
    // Writes the output VCF.
    void save();
    // The pair search of every b1 in [first, last) against every b2 from b1
    // to the end of the map, appended to `out` in search order.
    void solveChunk(std::vector<Adjacency>& out, BreakendMap::const_iterator first,
                    BreakendMap::const_iterator last) const;
    // The bracket-notation ALT of breakend `s` (a key of the map) mated by
    // `adjacency`.
    std::string formatMateAlt(const Adjacency& adjacency, const Breakend& s) const;

    // Reverse complement over the sixteen IUPAC codes and '='; any other
    // byte, lower case included, complements to '='.
    static std::string reverseComplement(const std::string& bases);
    // Whether `hap` begins with a tandem repeat of a unit up to
    // repeat_max_unit bases.
    bool beginsWithRepeat(const std::string& hap) const;

    const BreakendMap& breakends() const { return breakends_; }
    const std::vector<Adjacency>& adjacencies() const { return adjacencies_; }

    int64_t repeat_min_copies = 3;
    int64_t repeat_min_span = 20;
    int64_t repeat_max_unit = 6;
    int64_t min_support = 2;
    int64_t min_match = 20;
    int64_t seed_len_cap = 20;
    int64_t max_insertion = 30;
    int64_t max_overlap = 50;
    int64_t chunk_size = 100;
    bool dump_matches = false;

private:
    // One breakend's seed: the pattern, its partial-match table, where it
    // starts in the haplotype and how many of its bases lie past the
    // inserted ones.
    struct Seed {
        std::string pattern;
        std::vector<int> fail;
        int start = 0;
        int beyond = 0;
    };
    // The adjacencies of b1 with b2, in occurrence order.
    void searchPair(std::vector<Adjacency>& out, const Breakend& b1, const Breakend& b2, const Seed& seed) const;
    void indexKmers();

    std::string inputPath_;
    std::string outputPath_;
    BreakendMap breakends_;
    std::vector<Adjacency> adjacencies_;
    // The search's index, made by solve: the map's keys in map order, and
    // per bucket of the 12-mers of A, C, G and T the positions in that order
    // of the breakends whose haplotype holds one of its 12-mers, in
    // kmerHolders_[kmerStart_[bucket], kmerStart_[bucket + 1]).
    std::vector<const Breakend*> byIndex_;
    std::vector<uint32_t> kmerStart_, kmerHolders_;
    int kmerBucketBits_ = 0;
};
