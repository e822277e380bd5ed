#pragma once
// The area-information table of the tumor/normal assembly callers: one
// header line, then per genotyped region how well its haplotypes model the
// reads. Shards write their rows into parts that accumulate appends in
// shard order.
#include <cstdio>
#include <string>
#include <vector>

#include "algo/onco/pair/TumorNormalSamples.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/Allele.h"

class Algo;
struct Interval;

// One genotyped region's measure of how the haplotypes explain its reads.
struct SomassemAreaInfo {
    int tot_read_cnt = 0;
    int poor_read_cnt = 0;
    int diploid_read_cnt = 0;
    int hap_cnt = 0;
    int phase_span = 0;
    double entropy = 0;
};

// "#chr\tstart\tend\t...\tphase_span\n", 121 bytes.
extern const char kAreaInfoHeader[];

// Creates `path` for `algo` and writes the header line, in a --shard run
// then the run's record line (algo/partial/PartialText.h). Throws
// std::runtime_error "ALGO: failed to create area info file." when it
// cannot be created, or "ALGO: Failed to write to file PATH: REASON\n" when
// a line is not written.
FILE* createAreaInfoFile(const Algo& algo, const std::string& path);
// Throws what createAreaInfoFile would when `path` (empty: no file) cannot
// be created, before any output is: the algos check their table at
// construction and create it at open.
void checkAreaInfoCreatable(const std::string& algo, const std::string& path);

// Reads counted over the haplotypes listed by `order` (rows of
// hapAlleles.size() cells, a NaN first cell for a read never scored): each
// well-modelled read for its best haplotype (near-ties within 1e-6 to the
// one listed first), the others apart as poorly modelled. `tumor` and
// `others` choose the tumor's reads and everyone else's (a read without a
// sample among them). False, `info` untouched, when no read counts. `debug`
// prints the counts and the entropy to standard error.
bool calcAreaInfo(const std::vector<Allele>& hapAlleles, const std::vector<int>& order,
                  const std::vector<double>& likelihoods, const std::vector<ReadClip>& clips,
                  const std::vector<int>& status, const TumorNormalSamples& samples, SomassemAreaInfo& info, bool tumor,
                  bool others, bool debug);

// The region's row "chr\tstart+1\tend\t..." into `out`; `path` names the
// file in the error "ALGO: Failed to write to file PATH: REASON\n".
void writeAreaInfoLine(FILE* out, const Interval& callable, const SomassemAreaInfo& info, const std::string& algo,
                       const std::string& path);
