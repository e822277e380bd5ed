// olvex: secondary analysis of DNA sequencing data in one sharded pass.
#include "main/Run.h"

int main(int argc, char** argv) {
    Run run;
    run.startUp(argc, argv);
    run.initPhase();
    if (run.mode() != NON_TRAVERSAL_MODE) run.executePhase();
    run.donePhase();
    run.teardown();
    return 0;
}
