// olvex: secondary analysis of DNA sequencing data in one sharded pass.
#include "main/Run.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// Reading makes and frees buffers of a few hundred kilobytes to a few
// megabytes over and over (a CRAM slice's decoded blocks and records, a
// shard's BAM writer). By default malloc serves the first of a size from a
// fresh mapping and hands the heap's top back after the free, so every reuse
// pays its pages' faults again: about a tenth of the CPU of copying CRAM
// regions. Keep such buffers in the heap: mappings only from 32 MB (where the
// library's own adaptation ends anyway) and the top kept up to 8 MB.
void keepBuffersInHeap() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    keepBuffersInHeap();
    Run run;
    run.startUp(argc, argv);
    run.initPhase();
    run.holdAt("init");
    if (run.mode() != NON_TRAVERSAL_MODE) {
        run.executePhase();
        run.holdAt("execute");
    }
    run.donePhase();
    run.holdAt("done");
    run.teardown();
    run.holdAt("teardown");
    run.keepOutputs();
    run.holdAt("exit");
    return run.exitStatus();
}
