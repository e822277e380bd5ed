// Driver of bench/mixscore_bench.sh: Mixscore's collection of a call set
// through the traversal (open, every shard's engine, accumulate in order,
// close), as a run of `olvex -t THREADS -r REF --algo Mixscore SEGMENT...`
// would do it:
//     mixscore_bench THREADS REF DUMP SEGMENT...
// DUMP "-" writes nothing; a path gets one line per collected entry,
// "CHROM\tPOS\tV1\t...", each annotation with "%.6g" or "." when missing,
// for the script to compare with bcftools' values before it times anything.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/mixture/Mixscore.h"
#include "base/coop/thread_coop.h"
#include "main/RunOptions.h"
#include "main/Walker.h"
#include "main/WorkList.h"
#include "readdata/FastaReference.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s THREADS REF DUMP SEGMENT...\n", argv[0]);
        return 2;
    }
    try {
        FastaReference reference;
        reference.open(argv[2]);
        std::vector<Contig> contigs;
        std::map<std::string, int> contigIndex;
        reference.getContigs(&contigs, &contigIndex);

        AlgoContext ctx;
        ctx.reference = &reference;
        std::vector<char*> segment = {const_cast<char*>("Mixscore")};
        for (int i = 4; i < argc; ++i) segment.push_back(argv[i]);
        Mixscore algo(&ctx, int(segment.size()), segment.data());

        RunOptions options;
        options.threadCount = atoi(argv[1]);
        options.reference = &reference;
        WorkList work;
        std::ostringstream report;
        if (!buildWorkList(contigs, contigIndex, true, nullptr, nullptr, work, report)) {
            fprintf(stderr, "%s", report.str().c_str());
            return 1;
        }
        progressLevel = 0;
        thread_coop pool;
        ctx.coop = &pool;
        for (int i = 0; i < options.threadCount; ++i) pool.startWorker([] {});
        algo.open();
        runTraversal(work, options, contigs, contigIndex, ctx, {&algo}, &pool);
        algo.close();
        pool.stopWorkers();
        options.reference = nullptr;

        if (strcmp(argv[3], "-") != 0) {
            FILE* out = fopen(argv[3], "w");
            if (!out) {
                perror(argv[3]);
                return 1;
            }
            for (const VariantDatum& d : algo.data()) {
                fprintf(out, "%s\t%u", contigs[size_t(d.contig)].name, d.pos + 1);
                for (double v : d.annotations)
                    if (std::isnan(v))
                        fputs("\t.", out);
                    else
                        fprintf(out, "\t%.6g", v);
                fputc('\n', out);
            }
            if (fclose(out) != 0) {
                perror(argv[3]);
                return 1;
            }
        }
        fprintf(stderr, "entries: %zu\n", algo.data().size());
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
