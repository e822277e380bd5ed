#pragma once
// A task pool owned by a test, with `n` workers started at construction and
// stopped at destruction.
#include "base/coop/thread_coop.h"

namespace olvex::test {

struct WorkerPool {
    thread_coop coop;
    explicit WorkerPool(int n) {
        for (int i = 0; i < n; ++i) coop.startWorker([] {});
    }
    ~WorkerPool() { coop.stopWorkers(); }
};

}  // namespace olvex::test
