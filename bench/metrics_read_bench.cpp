// Driver of bench/metrics_bench.sh's accumulator rows: hands every record of
// a BAM file to the Mapsummary, Stepnucs and Phredcount accumulators, the
// way an engine does (the contig's bases as reference), once to warm them
// up and then PASSES times, and prints per accumulator the reads per second
// and the allocations per read of the warm passes. Exits with status 1 when
// a warm accumulator allocates.
//   metrics_read_bench in.bam ref.fa [PASSES]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CountingNew.h"
#include "algo/metrics/Mapsummary.h"
#include "algo/metrics/Phredcount.h"
#include "algo/metrics/Stepnucs.h"
#include "readdata/FastaReference.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/read/Read.h"

namespace metrics_read_bench {

namespace {

double seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Input {
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::vector<std::string> contigs;  // by tid
};

Input load(const char* bamPath, const char* refPath) {
    Input in;
    std::unique_ptr<BAMHandle> h(BAMHandle::open(bamPath, nullptr, false));
    bam_header_rec* header = h ? h->getHeader() : nullptr;
    if (!header) throw std::runtime_error(std::string("cannot read ") + bamPath);
    FastaReference ref;
    ref.open(refPath);
    for (int i = 0; i < header->n_targets; ++i) {
        std::string bases(header->target_len[i], '\0');
        ref.fetch(header->target_name[i], 0, header->target_len[i], bases.data());
        in.contigs.push_back(std::move(bases));
    }
    BamRecordPtr owned = makeBamRecord();
    bam1_t* rec = owned.get();
    while (h->readRecord(rec) > 0) in.reads.emplace_back(new BAMRead(rec, nullptr, false, 0));
    return in;
}

void pass(ReadMetrics& m, const Input& in) {
    static const char kNoCoor[1] = {0};
    for (const std::unique_ptr<BAMRead>& r : in.reads) {
        if (r->tid < 0 || r->pos < 0)
            m.handleRead(*r, std::string_view(kNoCoor, 1), 0);
        else
            m.handleRead(*r, in.contigs[size_t(r->tid)], 0);
    }
}

// Prints the rate; false when the warm passes allocated.
bool measure(const char* name, const ReadMetricsFactory& factory, const Input& in, int passes) {
    std::unique_ptr<ReadMetrics> m = factory.create();
    pass(*m, in);
    const long long before = olvex::bench::gAllocations.load();
    const double start = seconds();
    for (int i = 0; i < passes; ++i) pass(*m, in);
    const double elapsed = seconds() - start;
    const long long allocations = olvex::bench::gAllocations.load() - before;
    const double reads = double(in.reads.size()) * passes;
    printf("%-10s %12.0f reads/s  %.4f allocations/read\n", name, reads / elapsed, double(allocations) / reads);
    return allocations == 0;
}

}  // namespace

}  // namespace metrics_read_bench

int main(int argc, char** argv) {
    using namespace metrics_read_bench;
    if (argc < 3) {
        fprintf(stderr, "usage: metrics_read_bench in.bam ref.fa [PASSES]\n");
        return 2;
    }
    try {
        const int passes = argc > 3 ? atoi(argv[3]) : 5;
        const Input in = load(argv[1], argv[2]);
        MultiCategroyAlignmentSummaryMetricBuilder mapsummary(adapterKmersOf(Mapsummary::defaultAdapters()), true);
        StepnucsMetricsBuilder stepnucs(false, false);
        PhredcountMetricsBuilder phredcount(false, false);
        bool ok = measure("Mapsummary", mapsummary, in, passes);
        ok &= measure("Stepnucs", stepnucs, in, passes);
        ok &= measure("Phredcount", phredcount, in, passes);
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 2;
    }
}
