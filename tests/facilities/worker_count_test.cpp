// As many workers as the limit allows, with few tasks: starting and joining
// work as on any count, and only the workers whose thread has started have
// a record, so the count costs nothing up front.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/src/scheduler.hpp"
#include "runtime/task.hpp"
#include "runtime/workers.hpp"

namespace {

// Before main(): the count must be set before the runtime starts.
struct AsManyWorkersAsTheLimitAllows {
  AsManyWorkersAsTheLimitAllows() { runtime::setWorkerCount(runtime::workerCountLimit); }
} asManyWorkersAsTheLimitAllows;

TEST(WorkerCount, AtTheLimitOnlyStartedWorkersHaveRecords) {
  std::int64_t sum = 0;
  for (int i = 0; i < 100; ++i) {
    sum += runtime::start([i] { return std::int64_t{i}; }).join();
  }
  EXPECT_EQ(4950, sum);
  // Tasks side by side, which demand more workers than one.
  std::vector<runtime::JoinHandle<int>> tasks;
  for (int i = 0; i < 16; ++i) {
    tasks.push_back(runtime::start([i] {
      for (int round = 0; round < 10; ++round) {
        runtime::yield();
      }
      return i;
    }));
  }
  int total = 0;
  for (auto& task : tasks) {
    total += task.join();
  }
  EXPECT_EQ(120, total);
  runtime::detail::Scheduler& scheduler = runtime::detail::scheduler();
  // A thread the system refused keeps the record made for it, for the next try.
  EXPECT_LE(scheduler.workerRecords(), scheduler.workersStarted() + 1)
      << "records made for workers whose thread never started";
}

}  // namespace
