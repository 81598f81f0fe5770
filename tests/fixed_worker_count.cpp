// Linked into test builds that run the lightweight layer on a set number of
// workers, CONC_WORKER_COUNT, whatever the machine's processors: the count
// must be set before the runtime starts, so it is set before main().
#include "runtime/workers.hpp"

namespace {

struct WorkerCount {
  WorkerCount() { runtime::setWorkerCount(CONC_WORKER_COUNT); }
} workerCount;

}  // namespace
