// Linked into ordinary builds: tasks run in parallel on worker threads,
// nothing is read from the environment, and nothing explores, so the hooks
// that only exploring calls are faults here (exploration_hooks.hpp).
#include <chrono>
#include <cstdint>

#include "runtime/fault.hpp"
#include "runtime/parking.hpp"
#include "runtime/src/exploration/exploration_hooks.hpp"

namespace runtime::detail {

namespace {

[[noreturn]] void notExploring() { fault("a schedule exploration hook was called in a build that does not explore"); }

}  // namespace

bool startExplorationIfRequested(Scheduler& /*scheduler*/) { return false; }
void explorationTaskRunnable(Task& /*task*/) { notExploring(); }
void explorationTaskCreated(Task& /*task*/) { notExploring(); }
void explorationTaskYields(Task& /*task*/) { notExploring(); }
std::chrono::steady_clock::time_point explorationNow() { notExploring(); }
std::uint64_t explorationRandom() { notExploring(); }

}  // namespace runtime::detail
