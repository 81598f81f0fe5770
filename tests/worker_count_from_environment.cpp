// Linked into the facility tests of the lightweight layer: CONC_TEST_WORKER_COUNT
// in the environment sets how many workers run tasks, whatever the machine's
// processors, so that one test program runs on one, three and eight workers
// (ctest sets it for each).  The count must be set before the runtime
// starts, so it is set before main().
#include <cstdlib>

#include "runtime/workers.hpp"

namespace {

struct WorkerCountFromEnvironment {
  WorkerCountFromEnvironment() {
    if (const char* count = std::getenv("CONC_TEST_WORKER_COUNT")) {
      runtime::setWorkerCount(std::atoi(count));
    }
  }
} workerCount;

}  // namespace
